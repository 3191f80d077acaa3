#' Plot a test's null distribution, or the p-values of many tests
#'
#' `plot()` on the result of [multinom_test()] draws the distribution of the
#' test statistic (the log-probability of an outcome, G or X-squared) under
#' the null, with the observed value marked and the outcomes counted in the
#' p-value shaded. On the result of [multinom_tests()] it draws a histogram
#' of the p-values and a QQ plot of `-log10(p)` against the uniform, with a
#' 95% band for the spread expected under the null and the tests that pass
#' a Benjamini-Hochberg threshold marked, or either alone, or (`type =
#' "genome"`) the p-values along the chromosomes.
#'
#' An exact result shows the exact distribution, binned from all outcomes
#' when there are at most `max_outcomes` of them; with more, the picture
#' (not the p-value) comes from a sample of `n_draws` null draws, and the
#' plot says so. A Monte Carlo result shows `n_draws` null draws made for
#' the picture: the test's own replicates are not kept, because a
#' genome-wide run would then hold `n_sim` numbers per test for a picture
#' of a few of them, and other draws show the same distribution. The draws
#' come from a fixed seed, so the picture is the same every time, and the
#' session's random stream is left as it was. On a log axis the bars start
#' at a floor taken from the data: a decade under the smallest counted
#' mass, so that the p-value's share always shows.
#'
#' Legends go where the data are not: into a corner that no bar, point,
#' line or label crosses, else into room made for them above the data.
#' Labels never cover each other, the legend or the top points.
#'
#' The QQ plot's axis is linear, capped (`scale = "cap"`: points above the
#' cap are drawn at it, as open triangles, and their labels give their
#' value) or logarithmic (`scale = "log"`: both axes show
#' `log10(1 - log10(p))`, labelled in `-log10(p)`, so the diagonal stays
#' the diagonal). The default,
#' `"auto"`, caps the axis when a few values dwarf the rest: when the
#' largest `-log10(p)` is more than five times the larger of the null's
#' largest expected value and the fifth largest observed one, which would
#' squash the band into the bottom fifth; the cap is then twice that
#' value, or `cap`.
#'
#' `type = "genome"` needs the chromosome and position columns that a data
#' frame of markers brings to the result (see [multinom_tests()]): a column
#' named `chr` (or `chrom`, `chromosome`, ...) and one named `pos` (or
#' `position`, `cM`, `bp`, ...); without a position the markers are drawn
#' in their order. Chromosomes follow their first appearance, in alternating
#' shades, with the Benjamini-Hochberg threshold (the largest p-value that
#' passes at `alpha`, or `alpha / n` when none does) as a dashed line.
#'
#' With \pkg{ggplot2} installed, `ggplot2::autoplot()` draws the same
#' pictures as ggplot objects (see [autoplot.multinom_test()]).
#'
#' @param x A result of [multinom_test()] or [multinom_tests()].
#' @param n_draws Null draws for a sampled distribution.
#' @param max_outcomes Largest number of outcomes enumerated for an exact
#'   result.
#' @param breaks Approximate number of bins.
#' @param log Draw the probability axis of a single test on a log scale,
#'   so that a small counted mass shows? `NULL` (the default) chooses it
#'   when the p-value is below 0.01.
#' @param main,sub,xlab,ylab Title, subtitle (drawn under the title) and
#'   axis labels, replacing the defaults; for `type = "both"`, one or two of
#'   each (the histogram's, then the QQ plot's).
#' @param col Colours: for a single test, of the counted mass and of the
#'   rest; for many tests, of the histogram's bars and of the QQ plot's
#'   discoveries; for `type = "genome"`, of the two alternating chromosome
#'   shades.
#' @param xlim,ylim Axis ranges; for `type = "both"`, of the QQ plot.
#' @param type For many tests, `"both"` (the histogram and the QQ plot side
#'   by side), `"qq"`, `"histogram"` or `"genome"`.
#' @param alpha False discovery rate of the Benjamini-Hochberg threshold
#'   ([stats::p.adjust()]); tests with adjusted p-values at most `alpha` are
#'   drawn filled.
#' @param label Number of the smallest p-values to label with their test
#'   names (QQ and genome plots). Tests tied at one p-value (as at the Monte
#'   Carlo floor) share one label that says how many they are, and a label
#'   that finds no room inside the plot without overlapping another, the
#'   legend or a top point is left out.
#' @param scale The QQ plot's axis: `"auto"`, `"linear"`, `"cap"` or
#'   `"log"`; see Details.
#' @param cap The cap of a capped QQ axis, in `-log10(p)`; `NULL` to choose
#'   it. Giving it caps the axis under `scale = "auto"`.
#' @param ... Further graphical parameters, passed to
#'   [graphics::plot.window()], [graphics::axis()] and [graphics::title()].
#' @return `x`, invisibly.
#' @references Benjamini, Y. and Hochberg, Y. (1995). Controlling the false
#'   discovery rate: a practical and powerful approach to multiple testing.
#'   *Journal of the Royal Statistical Society B* 57, 289--300.
#' @name plot.multinom_test
#' @examples
#' res <- multinom_test(c(AA = 21, Aa = 30, aa = 9), p = c(1, 2, 1) / 4)
#' plot(res)
#' plot(res, main = "Marker D1M1", col = c("steelblue", "white"))
#'
#' set.seed(1)
#' p <- c(0.25, 0.5, 0.25)
#' counts <- rmultinom(300, 60, p)
#' counts[, 1:5] <- rmultinom(5, 60, c(0.4, 0.3, 0.3))
#' res <- multinom_tests(counts, p)
#' plot(res, label = 3)
#' plot(res, type = "histogram", main = "300 markers")
#'
#' # Along the genome, from a data frame with chromosomes and positions
#' markers <- data.frame(chr = rep(1:3, each = 100), pos = rep(1:100, 3),
#'                       t(counts))
#' names(markers)[3:5] <- c("AA", "AB", "BB")
#' plot(multinom_tests(markers, c(AA = 0.25, AB = 0.5, BB = 0.25)),
#'      type = "genome", label = 2)
NULL

#' @rdname plot.multinom_test
#' @export
plot.multinom_test <- function(x, n_draws = 10000L, max_outcomes = 2e5,
                               breaks = 40L, log = NULL, main = NULL,
                               sub = NULL, xlab = NULL, ylab = NULL,
                               col = NULL, xlim = NULL, ylim = NULL, ...) {
  pic <- single_picture(x, n_draws, max_outcomes, breaks, log, col)
  xlim <- if (is.null(xlim)) pic$xlim else xlim
  logy <- if (pic$log) "y" else ""
  # The bulk of the mass lies at high log-probabilities and low G or
  # X-squared: the legend tries the other side first.
  corners <- if (x$ordering == "prob") c("topleft", "topright", "top")
             else c("topright", "topleft", "top")
  obst <- obstacles(rects = pic$rects,
                    vline = if (is.finite(pic$obs)) pic$obs)
  graphics::plot.new()
  spot <- legend_spot(pic$legend, corners, obst, xlim,
                      if (is.null(ylim)) pic$ylim else ylim, logy,
                      fixed = !is.null(ylim), ...)
  graphics::plot.window(xlim, spot$ylim, log = logy, ...)
  r <- pic$rects
  graphics::rect(r$left, r$bottom, r$right, r$top, col = r$fill,
                 border = "black")
  if (is.finite(pic$obs)) graphics::abline(v = pic$obs, lwd = 2, lty = 2)
  frame_axes(...)
  graphics::title(main = or_default(main, pic$title),
                  xlab = or_default(xlab, pic$xlab),
                  ylab = or_default(ylab, pic$ylab), ...)
  graphics::mtext(or_default(sub, pic$subtitle), side = 3, line = 0.3,
                  cex = 0.8)
  draw_legend(pic$legend, spot)
  invisible(x)
}

#' @rdname plot.multinom_test
#' @export
plot.multinom_tests <- function(x, type = c("both", "qq", "histogram", "genome"),
                                alpha = 0.05, label = 0L, scale = "auto",
                                cap = NULL, main = NULL, sub = NULL,
                                xlab = NULL, ylab = NULL, col = NULL,
                                xlim = NULL, ylim = NULL, ...) {
  type <- check_choice(type, "type", c("both", "qq", "histogram", "genome"))
  label <- check_label(label)
  if (type == "both") {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old))
    two <- function(v, i) if (is.null(v)) NULL else rep_len(v, 2L)[i]
    base_hist(x, two(main, 1L), two(sub, 1L), two(xlab, 1L), two(ylab, 1L),
              col, NULL, NULL, ...)
    base_qq(x, alpha, label, scale, cap, two(main, 2L), two(sub, 2L),
            two(xlab, 2L), two(ylab, 2L), col, xlim, ylim, ...)
  } else if (type == "histogram") {
    base_hist(x, main, sub, xlab, ylab, col, xlim, ylim, ...)
  } else if (type == "qq") {
    base_qq(x, alpha, label, scale, cap, main, sub, xlab, ylab, col, xlim,
            ylim, ...)
  } else {
    base_genome(x, alpha, label, main, sub, xlab, ylab, col, xlim, ylim, ...)
  }
  invisible(x)
}

base_hist <- function(x, main, sub, xlab, ylab, col, xlim, ylim, ...) {
  pic <- hist_picture(x, col)
  xlim <- if (is.null(xlim)) pic$xlim else xlim
  obst <- obstacles(rects = pic$rects, hline = pic$expected)
  graphics::plot.new()
  spot <- legend_spot(pic$legend, c("topright", "top", "topleft"), obst, xlim,
                      if (is.null(ylim)) pic$ylim else ylim, "",
                      fixed = !is.null(ylim), ...)
  graphics::plot.window(xlim, spot$ylim, ...)
  r <- pic$rects
  graphics::rect(r$left, r$bottom, r$right, r$top, col = r$fill)
  graphics::abline(h = pic$expected, lty = 2)
  frame_axes(...)
  graphics::title(main = or_default(main, pic$title),
                  xlab = or_default(xlab, pic$xlab),
                  ylab = or_default(ylab, pic$ylab), ...)
  if (!is.null(sub)) graphics::mtext(sub, side = 3, line = 0.3, cex = 0.8)
  draw_legend(pic$legend, spot)
}

base_qq <- function(x, alpha, label, scale, cap, main, sub, xlab, ylab, col,
                    xlim, ylim, ...) {
  pic <- qq_picture(x, alpha, label, scale, cap, col)
  qq <- pic$qq
  xlim <- if (is.null(xlim)) pic$xlim else xlim
  obst <- qq_obstacle_boxes(qq, pic$labels)
  # The lower right of a QQ plot is empty: no point lies far below the
  # line; the upper left is empty but for the strongest tests.
  graphics::plot.new()
  spot <- legend_spot(pic$legend, c("bottomright", "topleft", "right"), obst, xlim,
                      if (is.null(ylim)) pic$ylim else ylim, "",
                      fixed = !is.null(ylim), ...)
  graphics::plot.window(xlim, spot$ylim, ...)
  graphics::polygon(c(qq$expected, rev(qq$expected)), c(qq$low, rev(qq$high)),
                    col = "grey85", border = NA)
  graphics::abline(0, 1)
  marks <- pic$marks
  kind <- pic$kind
  graphics::points(qq$expected, qq$observed, pch = marks$pch[kind],
                   col = marks$col[kind], cex = marks$cex[kind])
  if (qq$axis == "log") {
    ticks <- log_ticks(spot$ylim)
    graphics::axis(1, at = log10(1 + ticks), labels = ticks, ...)
    # The line of a log axis: the diagonal still, and the usual grid.
    graphics::axis(2, at = log10(1 + ticks), labels = ticks, ...)
    graphics::box(...)
  } else {
    frame_axes(...)
  }
  graphics::title(main = or_default(main, pic$title),
                  xlab = or_default(xlab, pic$xlab),
                  ylab = or_default(ylab, pic$ylab), ...)
  if (!is.null(sub)) graphics::mtext(sub, side = 3, line = 0.3, cex = 0.8)
  draw_labels(pic$labels, qq_obstacles(qq, label), spot$box)
  draw_legend(pic$legend, spot)
}

base_genome <- function(x, alpha, label, main, sub, xlab, ylab, col, xlim,
                        ylim, ...) {
  pic <- genome_picture(x, alpha, label, col)
  xlim <- if (is.null(xlim)) pic$xlim else xlim
  obst <- rbind(obstacles(x = pic$at, y = pic$y, hline = pic$threshold),
                label_boxes_rough(pic$labels))
  graphics::plot.new()
  spot <- legend_spot(pic$legend, c("topright", "topleft", "top"), obst, xlim,
                      if (is.null(ylim)) pic$ylim else ylim, "",
                      fixed = !is.null(ylim), ...)
  graphics::plot.window(xlim, spot$ylim, ...)
  graphics::abline(v = pic$bounds[-length(pic$bounds)], col = "grey90")
  graphics::points(pic$at, pic$y, pch = pic$pch, col = pic$colour, cex = pic$cex)
  graphics::abline(h = pic$threshold, lty = 2, lwd = 1.5, col = "firebrick")
  graphics::axis(1, at = pic$mid, labels = pic$chrs, tick = FALSE, ...)
  graphics::axis(2, ...)
  graphics::box(...)
  graphics::title(main = or_default(main, pic$title),
                  xlab = or_default(xlab, pic$xlab),
                  ylab = or_default(ylab, pic$ylab), ...)
  if (!is.null(sub)) graphics::mtext(sub, side = 3, line = 0.3, cex = 0.8)
  draw_labels(pic$labels, list(x = pic$at, y = pic$y), spot$box,
              obstacles(hline = pic$threshold))
  draw_legend(pic$legend, spot)
}

or_default <- function(v, default) if (is.null(v)) default else v

frame_axes <- function(...) {
  graphics::axis(1, ...)
  graphics::axis(2, ...)
  graphics::box(...)
}

# Ticks of a log10(1 + y) axis, in y.
log_ticks <- function(lim) {
  top <- 10^lim[2L] - 1
  t <- c(0, 0.5, 1, 2, 3, 5, 10, 20, 30, 50, 100, 200, 300, 500, 1000, 2000,
         5000, 1e4, 2e4, 5e4, 1e5)
  t[t <= top]
}

# What a QQ legend must not cross: the points, the diagonal, the band,
# and roughly the labels (which are then placed clear of the legend).
qq_obstacle_boxes <- function(qq, labels) {
  xs <- seq(min(qq$expected), max(qq$expected), length.out = 200L)
  band <- stats::approx(qq$expected, qq$low, xs, ties = "ordered")$y
  high <- stats::approx(qq$expected, qq$high, xs, ties = "ordered")$y
  rbind(obstacles(x = qq$expected, y = qq$observed,
                  line = list(list(x = xs, y = xs))),
        cbind(xs, xs, pmin(band, high, xs), pmax(band, high, xs)))
}

# Labels as rough boxes around their points, for a legend to keep clear
# of before the labels are placed.
label_boxes_rough <- function(labels) {
  if (!nrow(labels)) return(NULL)
  cbind(labels$x, labels$x, labels$y, labels$y)
}

# Where the legend goes: the first of `corners` where its box crosses no
# obstacle (boxes in data units), else the same with the y axis extended
# upwards step by step, so that the legend sits above the data; with a
# fixed ylim, the corner it crosses least. The plot must be open
# (plot.new()); returns the corner, the ylim and the legend's box in the
# user coordinates of that ylim.
legend_spot <- function(leg, corners, obst, xlim, ylim, log, fixed = FALSE,
                        ...) {
  logy <- grepl("y", log)
  if (!is.null(obst)) obst <- obst[!apply(is.na(obst), 1L, any), , drop = FALSE]
  if (logy && !is.null(obst)) {
    obst[, 3:4] <- log10(pmax(obst[, 3:4], .Machine$double.xmin))
  }
  best <- NULL
  for (step in 0:if (fixed) 0L else 30L) {
    lim <- if (logy) {
      ylim[1L] * (ylim[2L] / ylim[1L])^(1 + 0.1 * step)
    } else {
      ylim[1L] + diff(ylim) * (1 + 0.1 * step)
    }
    lim <- c(ylim[1L], lim)
    graphics::plot.window(xlim, lim, log = log, ...)
    for (corner in corners) {
      r <- legend_box(leg, corner)
      hits <- if (is.null(obst)) 0L else sum(
        obst[, 1L] <= r[2L] & obst[, 2L] >= r[1L] &
          obst[, 3L] <= r[4L] & obst[, 4L] >= r[3L])
      if (hits == 0L) return(list(corner = corner, ylim = lim, box = r))
      if (is.null(best) || hits < best$hits) {
        best <- list(corner = corner, ylim = lim, box = r, hits = hits)
      }
    }
  }
  if (!fixed) {
    # No room even so (a vertical line across every corner): the legend
    # goes above the plot, in the margin.
    graphics::plot.window(xlim, ylim, log = log, ...)
    return(list(corner = "outside", ylim = ylim, box = NULL))
  }
  graphics::plot.window(xlim, best$ylim, log = log, ...)
  best
}

.legend_cex <- 0.8

# A legend's line types and widths, 0 and 1 where an entry has none (NA
# would stop legend()).
legend_lines <- function(leg) {
  list(lty = ifelse(is.na(leg$lty), 0, leg$lty),
       lwd = ifelse(is.na(leg$lwd), 1, leg$lwd))
}

legend_box <- function(leg, corner) {
  r <- graphics::legend(corner, legend = leg$label, plot = FALSE,
                        cex = .legend_cex, inset = 0.01, bty = "n",
                        lty = legend_lines(leg)$lty, pch = leg$pch)$rect
  c(r$left, r$left + r$w, r$top - r$h, r$top)
}

draw_legend <- function(leg, spot) {
  col <- if (is.null(leg$col)) rep("black", nrow(leg)) else leg$col
  lines <- legend_lines(leg)
  args <- list(legend = leg$label, bty = "n", cex = .legend_cex, lty = lines$lty,
               lwd = lines$lwd, pch = leg$pch, col = col,
               pt.bg = leg$fill, pt.cex = ifelse(is.na(leg$fill), 1, 1.8))
  if (spot$corner == "outside") {
    usr <- graphics::par("usr")
    do.call(graphics::legend, c(list(x = usr[2L], y = usr[4L], xjust = 1,
                                     yjust = 0, xpd = NA, horiz = TRUE), args))
  } else {
    do.call(graphics::legend, c(list(x = spot$corner, inset = 0.01), args))
  }
}

# Labels of the top points, clear of each other, the top points, the
# legend's box and any other boxes (a line across the plot), with a leader
# line from each point to its label.
draw_labels <- function(labs, avoid, legend_box, boxes = NULL) {
  if (!nrow(labs)) return(invisible())
  cex <- 0.7
  usr <- graphics::par("usr")
  pad <- graphics::strwidth("m", cex = cex) / 2
  at <- place_labels(labs$x, labs$y,
                     w = graphics::strwidth(labs$text, cex = cex) + pad,
                     h = graphics::strheight("Mg", cex = cex) * 1.5,
                     xlim = usr[1:2], ylim = usr[3:4], pad = pad,
                     avoid = avoid,
                     boxes = rbind(legend_box, boxes))
  ok <- !is.na(at$x)
  graphics::segments(labs$x[ok], labs$y[ok], at$anchor[ok], at$y[ok],
                     col = "grey40", lwd = 0.7)
  graphics::text(at$x[ok], at$y[ok], labs$text[ok], adj = c(0, 0.5), cex = cex)
  invisible(at)
}
