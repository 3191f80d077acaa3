# The pictures of plot.R as ggplot objects, from the same data
# (plot-data.R). Legends go under the panel, where they cross no data.

#' ggplot2 pictures of a test's null distribution, or of many p-values
#'
#' With \pkg{ggplot2} installed, `ggplot2::autoplot()` draws the pictures
#' of [plot.multinom_test()] as ggplot objects, with the same legends
#' (under the panel, where they cross no data) and labels with leader
#' lines, to which layers, scales and themes can be added.
#'
#' @param object A result of [multinom_test()] or [multinom_tests()].
#' @param type For many tests, `"qq"`, `"histogram"` or `"genome"`.
#' @inheritParams plot.multinom_test
#' @param ... Unused.
#' @return A ggplot object.
#' @seealso [plot.multinom_test()] for the same pictures in base graphics.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   res <- multinom_test(c(AA = 21, Aa = 30, aa = 9), p = c(1, 2, 1) / 4)
#'   ggplot2::autoplot(res)
#'   set.seed(1)
#'   p <- c(0.25, 0.5, 0.25)
#'   counts <- rmultinom(300, 60, p)
#'   counts[, 1:5] <- rmultinom(5, 60, c(0.4, 0.3, 0.3))
#'   ggplot2::autoplot(multinom_tests(counts, p), label = 3)
#' }
#' @name autoplot.multinom_test
NULL

#' @rdname autoplot.multinom_test
#' @exportS3Method ggplot2::autoplot
autoplot.multinom_test <- function(object, n_draws = 10000L,
                                   max_outcomes = 2e5, breaks = 40L,
                                   log = NULL, col = NULL, ...) {
  pic <- single_picture(object, n_draws, max_outcomes, breaks, log, col)
  r <- pic$rects
  g <- ggplot2::ggplot(r) +
    ggplot2::geom_rect(ggplot2::aes(xmin = .data$left, xmax = .data$right,
                                    ymin = .data$bottom, ymax = .data$top,
                                    fill = .data$part), colour = "black") +
    ggplot2::scale_fill_manual(values = stats::setNames(pic$col, levels(r$part)),
                               name = NULL, drop = FALSE) +
    ggplot2::labs(x = pic$xlab, y = pic$ylab, title = pic$title,
                  subtitle = pic$subtitle) +
    gg_theme()
  if (pic$log) g <- g + ggplot2::scale_y_log10()
  if (is.finite(pic$obs)) {
    g <- g + ggplot2::geom_vline(ggplot2::aes(xintercept = pic$obs,
                                              linetype = "observed"),
                                 linewidth = 0.8) +
      ggplot2::scale_linetype_manual(values = c(observed = 2), name = NULL)
  }
  g
}

#' @rdname autoplot.multinom_test
#' @exportS3Method ggplot2::autoplot
autoplot.multinom_tests <- function(object, type = c("qq", "histogram", "genome"),
                                    alpha = 0.05, label = 0L, scale = "auto",
                                    cap = NULL, col = NULL, ...) {
  type <- check_choice(type, "type", c("qq", "histogram", "genome"))
  label <- check_label(label)
  if (type == "histogram") return(gg_hist(object, col))
  if (type == "genome") return(gg_genome(object, alpha, label, col))
  pic <- qq_picture(object, alpha, label, scale, cap, col)
  qq <- pic$qq
  df <- as.data.frame(qq[c("test", "expected", "observed", "low", "high")])
  kinds <- qq_legend(alpha, qq$cap)
  marks <- pic$marks
  df$kind <- factor(kinds[pic$kind], levels = kinds[sort(unique(pic$kind))])
  used <- sort(unique(pic$kind))
  g <- ggplot2::ggplot(df, ggplot2::aes(.data$expected, .data$observed)) +
    ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$low, ymax = .data$high,
                                      fill = "95% band under the null")) +
    ggplot2::geom_abline(ggplot2::aes(intercept = 0, slope = 1,
                                      linetype = "expected, if all are null")) +
    ggplot2::geom_point(ggplot2::aes(shape = .data$kind, colour = .data$kind,
                                     size = .data$kind)) +
    ggplot2::scale_fill_manual(values = c("95% band under the null" = "grey85"),
                               name = NULL) +
    ggplot2::scale_linetype_manual(values = c("expected, if all are null" = 1),
                                   name = NULL) +
    ggplot2::scale_shape_manual(values = stats::setNames(marks$pch[used], kinds[used]),
                                name = NULL) +
    ggplot2::scale_colour_manual(values = stats::setNames(marks$legend_col[used], kinds[used]),
                                 name = NULL) +
    ggplot2::scale_size_manual(values = stats::setNames(marks$cex[used] * 2, kinds[used]),
                               name = NULL) +
    ggplot2::labs(x = pic$xlab, y = pic$ylab, title = pic$title) +
    gg_theme()
  if (qq$axis == "log") {
    ticks <- log_ticks(range(df$observed, df$high) + c(0, 0.05))
    g <- g + ggplot2::scale_x_continuous(breaks = log10(1 + ticks), labels = ticks) +
      ggplot2::scale_y_continuous(breaks = log10(1 + ticks), labels = ticks)
  }
  gg_labels(g, pic$labels, range(df$expected), range(df$observed, df$low, df$high),
            qq_obstacles(qq, label))
}

gg_theme <- function() {
  ggplot2::theme_bw() +
    ggplot2::theme(legend.position = "bottom", legend.box = "vertical",
                   legend.margin = ggplot2::margin(0, 0, 0, 0))
}

gg_hist <- function(object, col) {
  pic <- hist_picture(object, col)
  ggplot2::ggplot(pic$rects) +
    ggplot2::geom_rect(ggplot2::aes(xmin = .data$left, xmax = .data$right,
                                    ymin = .data$bottom, ymax = .data$top),
                       fill = pic$rects$fill[1L], colour = "black") +
    ggplot2::geom_hline(ggplot2::aes(yintercept = pic$expected,
                                     linetype = "expected if all are null")) +
    ggplot2::scale_linetype_manual(values = c("expected if all are null" = 2),
                                   name = NULL) +
    ggplot2::labs(x = pic$xlab, y = pic$ylab, title = pic$title) +
    gg_theme()
}

gg_genome <- function(object, alpha, label, col) {
  pic <- genome_picture(object, alpha, label, col)
  df <- data.frame(at = pic$at, y = pic$y, colour = pic$colour,
                   kind = ifelse(pic$pch == 17, "p = 0 (impossible), drawn at the top",
                                 ifelse(pic$pch == 19, sprintf("BH-adjusted p <= %g", alpha),
                                        "other")))
  threshold <- pic$legend$label[2L]
  g <- ggplot2::ggplot(df, ggplot2::aes(.data$at, .data$y)) +
    ggplot2::geom_vline(xintercept = pic$bounds[-length(pic$bounds)],
                        colour = "grey90") +
    ggplot2::geom_point(ggplot2::aes(shape = .data$kind), colour = df$colour,
                        size = ifelse(df$kind == "other", 1.1, 1.7)) +
    ggplot2::geom_hline(ggplot2::aes(yintercept = pic$threshold,
                                     linetype = threshold),
                        colour = "firebrick") +
    ggplot2::scale_shape_manual(values = c("other" = 16, "p = 0 (impossible), drawn at the top" = 17,
                                           stats::setNames(19, sprintf("BH-adjusted p <= %g", alpha))),
                                # As in the base plot, the legend keys only
                                # the marks that stand out; the rest are the
                                # chromosomes' greys.
                                breaks = intersect(pic$legend$label, df$kind),
                                name = NULL) +
    ggplot2::scale_linetype_manual(values = stats::setNames(2, threshold), name = NULL) +
    ggplot2::scale_x_continuous(breaks = pic$mid, labels = pic$chrs) +
    ggplot2::labs(x = pic$xlab, y = pic$ylab, title = pic$title) +
    gg_theme() +
    ggplot2::theme(panel.grid.major.x = ggplot2::element_blank(),
                   panel.grid.minor.x = ggplot2::element_blank())
  gg_labels(g, pic$labels, range(df$at), range(0, df$y, pic$threshold),
            list(x = df$at, y = df$y), obstacles(hline = pic$threshold))
}

# Labels placed as in the base plots, for a panel of about 5 x 3.5 inches,
# where a size-3 character is about 1/65 of the width and 1/25 of the
# height (ggplot2 sizes text in the device's units, unknown until it is
# drawn), each with a leader line from its point.
gg_labels <- function(g, labs, xr, yr, avoid, boxes = NULL) {
  if (!nrow(labs)) return(g)
  xlim <- xr + c(-1, 1) * 0.045 * diff(xr)
  ylim <- yr + c(-1, 1) * 0.045 * diff(yr)
  cw <- diff(xlim) / 65
  h <- diff(ylim) / 25 * 1.2
  at <- place_labels(labs$x, labs$y, w = (nchar(labs$text) + 1) * cw, h = h,
                     xlim = xlim, ylim = ylim, pad = cw, avoid = avoid,
                     boxes = boxes)
  labs <- cbind(labs, lx = at$x, ly = at$y, anchor = at$anchor)
  labs <- labs[!is.na(labs$lx), ]
  # The text ends (or starts) where its leader line does, whatever its
  # drawn width.
  labs$hjust <- ifelse(labs$anchor > labs$lx, 1, 0)
  g +
    ggplot2::geom_segment(data = labs,
                          ggplot2::aes(x = .data$x, y = .data$y,
                                       xend = .data$anchor, yend = .data$ly),
                          colour = "grey40", linewidth = 0.3,
                          inherit.aes = FALSE) +
    ggplot2::geom_text(data = labs, ggplot2::aes(x = .data$anchor, y = .data$ly,
                                                 label = .data$text,
                                                 hjust = .data$hjust),
                       size = 3, inherit.aes = FALSE)
}
