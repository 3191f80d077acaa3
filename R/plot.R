#' Plot a test's null distribution, or the p-values of many tests
#'
#' `plot()` on the result of [multinom_test()] draws the distribution of the
#' test statistic (the log-probability of an outcome, G or X-squared) under
#' the null, with the observed value marked and the outcomes counted in the
#' p-value shaded. On the result of [multinom_tests()] it draws a histogram
#' of the p-values and a QQ plot of `-log10(p)` against the uniform, with a
#' 95% band for the spread expected under the null and the tests that pass
#' a Benjamini-Hochberg threshold marked.
#'
#' An exact result shows the exact distribution, binned from all outcomes
#' when there are at most `max_outcomes` of them. A Monte Carlo result, and
#' an exact one with more outcomes, shows a fresh sample of `n_draws` null
#' draws, and the plot says so: the test's own replicates are not kept,
#' because a genome-wide run would then hold `n_sim` numbers per test for a
#' picture of a few of them, and a fresh sample shows the same
#' distribution. The sample is drawn from a fixed seed, so the picture is
#' the same every time, and the session's random stream is left as it was.
#'
#' With \pkg{ggplot2} installed, `ggplot2::autoplot()` draws the same
#' pictures as ggplot objects; for many tests, `type` picks `"qq"` or
#' `"histogram"`.
#'
#' @param x A result of [multinom_test()] or [multinom_tests()].
#' @param n_draws Null draws for a sampled distribution.
#' @param max_outcomes Largest number of outcomes enumerated for an exact
#'   result.
#' @param breaks Approximate number of bins.
#' @param alpha False discovery rate of the Benjamini-Hochberg threshold
#'   ([stats::p.adjust()]); tests with adjusted p-values at most `alpha` are
#'   drawn filled.
#' @param label Number of the smallest p-values to label with their test
#'   names. Tests tied at one p-value (as at the Monte Carlo floor) share
#'   one label that says how many they are, and a label that finds no room
#'   inside the plot without overlapping another is left out.
#' @param log Draw the probability axis of a single test on a log scale,
#'   so that a small counted mass shows? `NULL` (the default) chooses it
#'   when the p-value is below 0.01.
#' @param ... Further graphical parameters, passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @references Benjamini, Y. and Hochberg, Y. (1995). Controlling the false
#'   discovery rate: a practical and powerful approach to multiple testing.
#'   *Journal of the Royal Statistical Society B* 57, 289--300.
#' @name plot.multinom_test
#' @examples
#' res <- multinom_test(c(AA = 21, Aa = 30, aa = 9), p = c(1, 2, 1) / 4)
#' plot(res)
#'
#' set.seed(1)
#' p <- c(0.25, 0.5, 0.25)
#' counts <- rmultinom(300, 60, p)
#' counts[, 1:5] <- rmultinom(5, 60, c(0.4, 0.3, 0.3))
#' plot(multinom_tests(counts, p), label = 3)
NULL

#' @rdname plot.multinom_test
#' @export
plot.multinom_test <- function(x, n_draws = 10000L, max_outcomes = 2e5,
                               breaks = 40L, log = NULL, ...) {
  log <- check_log(log, x)
  d <- null_distribution(x, n_draws, max_outcomes)
  obs <- unname(x$statistic)
  bins <- bin_distribution(d, obs, breaks)
  total <- bins$counted + bins$other
  if (log) {
    floor <- log_floor(bins)
    ylim <- c(floor, max(total) * 3)
    bottom <- floor
  } else {
    ylim <- c(0, max(total) * 1.08)
    bottom <- 0
  }
  graphics::plot(range(bins$left, bins$right), ylim, type = "n",
                 log = if (log) "y" else "",
                 xlab = statistic_axis(d$statistic),
                 ylab = mass_axis(d$exact, log),
                 main = plot_title(x), ...)
  # On a log axis the two parts of a bin cannot be stacked: each bin is
  # drawn whole in white and its counted mass over it in grey, from the
  # axis floor, so the grey bars alone are the p-value's mass.
  shown <- total > 0
  if (log) {
    graphics::rect(bins$left[shown], bottom, bins$right[shown], total[shown],
                   col = "white", border = "black")
    c_shown <- bins$counted > 0
    if (any(c_shown)) {
      graphics::rect(bins$left[c_shown], bottom, bins$right[c_shown],
                     bins$counted[c_shown], col = "grey55", border = "black")
    }
  } else {
    graphics::rect(bins$left, 0, bins$right, bins$counted, col = "grey55",
                   border = "black")
    graphics::rect(bins$left, bins$counted, bins$right, total, col = "white",
                   border = "black")
  }
  if (is.finite(obs)) graphics::abline(v = obs, lwd = 2, lty = 2)
  graphics::mtext(plot_subtitle(x, d), side = 3, line = 0.3, cex = 0.8)
  # The bulk of the mass lies at high log-probabilities and low G or
  # X-squared; the legend goes to the other side.
  graphics::legend(if (d$statistic == "prob") "topleft" else "topright",
                   bty = "n", cex = 0.85,
                   legend = c(if (is.finite(obs)) "observed",
                              "counted in the p-value", "not counted"),
                   lty = c(if (is.finite(obs)) 2, NA, NA),
                   lwd = c(if (is.finite(obs)) 2, NA, NA), pch = c(if (is.finite(obs)) NA, 22, 22),
                   pt.bg = c(if (is.finite(obs)) NA, "grey55", "white"), pt.cex = 1.8)
  invisible(x)
}

# A log axis by default where the counted mass would be too thin to see.
check_log <- function(log, x) {
  if (is.null(log)) return(x$p.value < 0.01)
  check_flag(log, "log")
}

# The lowest bar on a log axis: a decade under the smallest mass drawn,
# and no more than twelve decades under the largest, so that a bin of a
# few ulps does not squash the rest.
log_floor <- function(bins) {
  m <- c(bins$counted, bins$other)
  m <- m[m > 0]
  max(min(m) / 10, max(m) * 1e-12, .Machine$double.xmin)
}

mass_axis <- function(exact, log) {
  paste0(if (exact) "Probability" else "Share of null draws",
         if (log) " (log scale)")
}

#' @rdname plot.multinom_test
#' @export
plot.multinom_tests <- function(x, alpha = 0.05, label = 0L, ...) {
  label <- check_label(label)
  qq <- qq_points(x, alpha)
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  graphics::hist(x$p.value, breaks = seq(0, 1, by = 0.05), col = "grey85",
                 main = "P-values", xlab = "p-value", ylab = "Number of tests")
  graphics::abline(h = nrow(x) / 20, lty = 2)
  graphics::legend("topright", bty = "n", cex = 0.8, lty = 2,
                   legend = "expected if all are null")
  graphics::plot(qq$expected, qq$observed, type = "n",
                 xlab = "Expected -log10(p) under the null",
                 ylab = "Observed -log10(p)", main = "QQ plot", ...)
  graphics::polygon(c(qq$expected, rev(qq$expected)), c(qq$low, rev(qq$high)),
                    col = "grey85", border = NA)
  graphics::abline(0, 1)
  kind <- qq_kind(qq)
  marks <- .qq_marks
  graphics::points(qq$expected, qq$observed, pch = marks$pch[kind],
                   col = marks$col[kind], cex = marks$cex[kind])
  labs <- qq_labels(qq, label)
  if (nrow(labs)) {
    cex <- 0.7
    usr <- graphics::par("usr")
    pad <- graphics::strwidth("m", cex = cex) / 2
    at <- place_labels(labs$x, labs$y,
                       w = graphics::strwidth(labs$text, cex = cex) + pad,
                       h = graphics::strheight("Mg", cex = cex) * 1.5,
                       xlim = usr[1:2], ylim = usr[3:4], pad = pad,
                       avoid = qq_obstacles(qq, label))
    ok <- !is.na(at$x)
    moved <- ok & at$moved
    graphics::segments(labs$x[moved], labs$y[moved], at$anchor[moved],
                       at$y[moved], col = "grey40", lwd = 0.7)
    graphics::text(at$x[ok], at$y[ok], labs$text[ok], adj = c(0, 0.5),
                   cex = cex)
  }
  used <- sort(unique(kind))
  # The lower right of a QQ plot is empty: no point lies far below the line.
  graphics::legend("bottomright", bty = "n", cex = 0.8,
                   legend = c(qq_legend(alpha)[used], "95% band under the null"),
                   pch = c(marks$pch[used], 15),
                   col = c(marks$legend_col[used], "grey85"))
  invisible(x)
}

check_label <- function(label) {
  if (!is.numeric(label) || length(label) != 1L || is.na(label) ||
      label < 0 || label != trunc(label)) {
    stop_arg("'label' must be a single non-negative whole number, not ",
             describe(label))
  }
  as.integer(min(label, .int_max))
}

# Marks of the QQ plot, by kind of point: discoveries filled and black,
# the rest small and translucent, so that thousands of overlapping nulls
# read as a grey cloud and not as discoveries; impossible tests a
# triangle at the top.
.qq_marks <- list(pch = c(19, 16, 17), cex = c(0.7, 0.5, 1),
                  col = c("black", grDevices::rgb(0, 0, 0, 0.25), "black"),
                  legend_col = c("black", "grey55", "black"))

qq_legend <- function(alpha) {
  c(sprintf("BH-adjusted p <= %g", alpha), "other",
    "p = 0 (impossible), drawn at the top")
}

qq_kind <- function(qq) {
  ifelse(qq$impossible, 3L, ifelse(qq$significant, 1L, 2L))
}

# The labels of the `label` smallest p-values, one per run of tied
# p-values (the Monte Carlo floor ties many tests), at its first point,
# saying how many tests share it.
qq_labels <- function(qq, label) {
  n <- length(qq$test)
  label <- min(label, n)
  if (label == 0L) return(data.frame(x = numeric(), y = numeric(), text = character()))
  key <- qq$observed
  first <- which(!duplicated(key))
  first <- first[first <= label]
  runs <- tabulate(match(key, key[first]), length(first))
  # A run of ties is a row of points at one height; its label goes at the
  # row's left end, where the plot is empty.
  last <- first + runs - 1L
  text <- ifelse(runs > 1L,
                 paste0(qq$test[first], " +", runs - 1L, " tied"),
                 as.character(qq$test[first]))
  data.frame(x = qq$expected[last], y = qq$observed[last], text = text,
             stringsAsFactors = FALSE)
}

# The points a label must not cover: the top of the QQ plot, where the
# labels go.
qq_obstacles <- function(qq, label) {
  top <- seq_len(min(length(qq$test), max(200L, 4L * label)))
  list(x = qq$expected[top], y = qq$observed[top])
}

# Places labels (left-aligned text of width w and height h, in data
# units) near their points without overlapping each other, the points in
# `avoid` or the region's edges: first to the left of the point, where a
# QQ plot is empty above the line, then to the right, then up or down in
# steps of one line, up to four lines. Returns each label's left x, centre
# y, where its leader line ends and whether it moved off its point's row;
# x is NA for a label that found no room, which is better left out than
# drawn far from its point.
place_labels <- function(x, y, w, h, xlim, ylim, pad, avoid = NULL) {
  n <- length(x)
  placed <- matrix(NA_real_, n, 4L)   # left, right, bottom, top
  out <- data.frame(x = rep(NA_real_, n), y = NA_real_, anchor = NA_real_,
                    moved = FALSE)
  free <- function(box) {
    if (box[1L] < xlim[1L] || box[2L] > xlim[2L] || box[3L] < ylim[1L] ||
        box[4L] > ylim[2L]) return(FALSE)
    done <- !is.na(placed[, 1L])
    !any(done & placed[, 1L] < box[2L] & placed[, 2L] > box[1L] &
           placed[, 3L] < box[4L] & placed[, 4L] > box[3L]) &&
      !any(avoid$x > box[1L] - pad / 2 & avoid$x < box[2L] &
             avoid$y > box[3L] & avoid$y < box[4L])
  }
  # Up first: above and to the left of a QQ plot's top points is empty.
  shifts <- c(0, as.vector(rbind(seq_len(4L), -seq_len(4L))))
  for (i in seq_len(n)) {
    for (dy in shifts) {
      cy <- y[i] + dy * h
      lefts <- c(x[i] - pad - w[i], x[i] + pad)
      hit <- FALSE
      for (left in lefts) {
        box <- c(left, left + w[i], cy - h / 2, cy + h / 2)
        if (free(box)) {
          placed[i, ] <- box
          out$x[i] <- left
          out$y[i] <- cy
          out$anchor[i] <- if (left < x[i]) left + w[i] else left
          out$moved[i] <- dy != 0
          hit <- TRUE
          break
        }
      }
      if (hit) break
    }
  }
  out
}

# The null distribution of a single test's statistic: every outcome with
# its probability, or a sample of draws with equal weights.
null_distribution <- function(x, n_draws, max_outcomes) {
  statistic <- x$ordering
  counts <- unname(x$observed)
  n <- sum(counts)
  p <- if (n > 0) unname(x$expected) / n else rep(1 / length(counts), length(counts))
  pos <- p > 0
  outcomes <- choose(n + sum(pos) - 1, sum(pos) - 1)
  exact <- x$computed.by == "exact" && outcomes <= max_outcomes
  if (exact) {
    Y <- matrix(0L, length(p), outcomes)
    Y[pos, ] <- compositions(n, sum(pos))
    weights <- exp(statistic_value(Y, p, "prob"))
    source <- paste0("exact null distribution, binned from all ",
                     big_mark(outcomes), " outcomes")
  } else {
    Y <- with_own_seed(1L, stats::rmultinom(n_draws, n, p))
    weights <- rep(1 / n_draws, n_draws)
    source <- paste0("null distribution from a fresh sample of ",
                     big_mark(n_draws), " draws, not the test's own")
  }
  list(values = statistic_value(Y, p, statistic), weights = weights,
       exact = exact, statistic = statistic, source = source, n = n)
}

# Every way of placing n trials in K categories, one per column.
compositions <- function(n, K) {
  if (K == 1L) return(matrix(as.integer(n), 1L, 1L))
  do.call(cbind, lapply(0:n, function(a) rbind(a, compositions(n - a, K - 1L))))
}

# Runs code from a fixed seed and puts the session's random state back.
with_own_seed <- function(seed, code) {
  env <- globalenv()
  old <- get0(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    if (is.null(old)) {
      rm(".Random.seed", envir = env)
    } else {
      assign(".Random.seed", old, envir = env)
    }
  })
  set.seed(seed)
  code
}

# Bins of the distribution, each split into the mass counted in the p-value
# and the rest. The far tail that carries almost no mass is left out of an
# exact distribution, but the observed value always stays in range.
bin_distribution <- function(d, obs, breaks) {
  v <- d$values
  w <- d$weights
  keep <- is.finite(v)
  v <- v[keep]
  w <- w[keep]
  o <- order(v)
  lower_tail <- d$statistic == "prob"
  cum <- cumsum(w[o]) / sum(w)
  lo <- if (lower_tail) v[o][which(cum >= 1e-4)[1L]] else min(v)
  hi <- if (lower_tail) max(v) else v[o][which(cum >= 1 - 1e-4)[1L]]
  if (is.finite(obs)) {
    lo <- min(lo, obs)
    hi <- max(hi, obs)
  }
  at <- pretty(c(lo, hi), breaks)
  bin <- findInterval(pmin(pmax(v, lo), hi), at, rightmost.closed = TRUE,
                      all.inside = TRUE)
  counted <- statistic_counts(v, obs, d$statistic, d$n)
  nb <- length(at) - 1L
  mass <- function(sel) {
    out <- numeric(nb)
    s <- tapply(w[sel], factor(bin[sel], levels = seq_len(nb)), sum)
    out[!is.na(s)] <- s[!is.na(s)]
    out
  }
  list(left = at[-length(at)], right = at[-1L], counted = mass(counted),
       other = mass(!counted))
}

# Which values count as at least as extreme as the observed one, under the
# package's tie rule.
statistic_counts <- function(v, obs, statistic, n) {
  if (statistic == "prob") {
    return(v <= obs + 1e-7 + 64 * .Machine$double.eps * abs(lgamma(n + 1)))
  }
  scale <- if (statistic == "llr") n * log(n + 1) + n else n
  v >= obs - (1e-7 * abs(obs) + 64 * .Machine$double.eps * (scale + 1))
}

statistic_axis <- function(statistic) {
  c(prob = "Log-probability of an outcome",
    llr = "Likelihood-ratio statistic G",
    chisq = "Pearson's X-squared statistic")[[statistic]]
}

plot_title <- function(x) {
  how <- switch(x$computed.by,
    exact = "exact",
    mc = paste0("Monte Carlo, ", big_mark(x$replicates), " replicates"),
    importance = paste0("importance sampling, ", big_mark(x$draws), " draws"),
    "mc+importance" = paste0("importance sampling, ", big_mark(x$draws),
                             " draws, after ", big_mark(x$replicates),
                             " Monte Carlo replicates")
  )
  paste0("p-value ", format_p(x$p.value, x$log.p.value), " (", how, ")")
}

# What the picture shows, under the title; for an impossible x, why there
# is no observed line.
plot_subtitle <- function(x, d) {
  if (x$log.p.value == -Inf) {
    return(paste0("x has counts where p = 0: ", d$source))
  }
  d$source
}

# A p-value for a title: below the smallest double through its log, and 0
# said as what it means.
format_p <- function(p, log_p) {
  if (log_p == -Inf) return("0, x is impossible under p")
  if (p > 0) return(format(p, digits = 3))
  sprintf("10^%.1f", log_p / log(10))
}

# The QQ plot's points, smallest p-value first, from the log p-values so
# that exact p-values below the smallest double keep their place. A test
# with p = 0 (impossible under p) has no place on the axis; it is drawn
# above every other point, and marked as such.
qq_points <- function(x, alpha) {
  n <- nrow(x)
  o <- order(x$log.p.value)
  i <- seq_len(n)
  observed <- -x$log.p.value[o] / log(10)
  expected <- -log10(stats::ppoints(n))
  impossible <- is.infinite(observed)
  if (any(impossible)) {
    top <- max(c(observed[!impossible], expected))
    observed[impossible] <- top * 1.08 + 0.5
  }
  list(
    test = x$test[o],
    expected = expected,
    observed = observed,
    low = -log10(stats::qbeta(0.975, i, n - i + 1)),
    high = -log10(stats::qbeta(0.025, i, n - i + 1)),
    significant = (stats::p.adjust(x$p.value, "BH") <= alpha)[o],
    impossible = impossible
  )
}

#' ggplot2 pictures of a test's null distribution, or of many p-values
#'
#' With \pkg{ggplot2} installed, `ggplot2::autoplot()` draws the pictures
#' of [plot.multinom_test()] as ggplot objects, with the same legends, to
#' which layers, scales and themes can be added.
#'
#' @param object A result of [multinom_test()] or [multinom_tests()].
#' @inheritParams plot.multinom_test
#' @param ... Unused.
#' @return A ggplot object.
#' @seealso [plot.multinom_test()] for the same pictures in base graphics.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   res <- multinom_test(c(AA = 21, Aa = 30, aa = 9), p = c(1, 2, 1) / 4)
#'   ggplot2::autoplot(res)
#' }
#' @name autoplot.multinom_test
NULL

#' @rdname autoplot.multinom_test
#' @exportS3Method ggplot2::autoplot
autoplot.multinom_test <- function(object, n_draws = 10000L,
                                   max_outcomes = 2e5, breaks = 40L,
                                   log = NULL, ...) {
  log <- check_log(log, object)
  d <- null_distribution(object, n_draws, max_outcomes)
  obs <- unname(object$statistic)
  bins <- bin_distribution(d, obs, breaks)
  nb <- length(bins$left)
  total <- bins$counted + bins$other
  if (log) {
    # As in plot(): whole bins in white, the counted mass over them.
    floor <- log_floor(bins)
    df <- data.frame(left = rep(bins$left, 2L), right = rep(bins$right, 2L),
                     bottom = floor, top = c(total, bins$counted),
                     part = rep(c("not counted", "counted in the p-value"),
                                each = nb))
    df <- df[df$top > 0, ]
  } else {
    df <- data.frame(
      left = rep(bins$left, 2L), right = rep(bins$right, 2L),
      bottom = c(rep(0, nb), bins$counted),
      top = c(bins$counted, total),
      part = rep(c("counted in the p-value", "not counted"), each = nb)
    )
  }
  df$part <- factor(df$part, levels = c("counted in the p-value", "not counted"))
  g <- ggplot2::ggplot(df) +
    ggplot2::geom_rect(ggplot2::aes(xmin = .data$left, xmax = .data$right,
                                    ymin = .data$bottom, ymax = .data$top,
                                    fill = .data$part), colour = "black") +
    ggplot2::scale_fill_manual(values = c("grey55", "white"), name = NULL,
                               drop = FALSE) +
    ggplot2::labs(x = statistic_axis(d$statistic),
                  y = mass_axis(d$exact, log),
                  title = plot_title(object),
                  subtitle = plot_subtitle(object, d)) +
    ggplot2::theme_bw()
  if (log) g <- g + ggplot2::scale_y_log10()
  if (is.finite(obs)) {
    g <- g + ggplot2::geom_vline(xintercept = obs, linetype = 2, linewidth = 0.8)
  }
  g
}

#' @rdname autoplot.multinom_test
#' @exportS3Method ggplot2::autoplot
autoplot.multinom_tests <- function(object, type = c("qq", "histogram"),
                                    alpha = 0.05, label = 0L, ...) {
  type <- match.arg(type)
  label <- check_label(label)
  if (type == "histogram") {
    return(ggplot2::ggplot(data.frame(p = object$p.value), ggplot2::aes(.data$p)) +
      ggplot2::geom_histogram(breaks = seq(0, 1, by = 0.05), fill = "grey85",
                              colour = "black") +
      ggplot2::geom_hline(yintercept = nrow(object) / 20, linetype = 2) +
      ggplot2::labs(x = "p-value", y = "Number of tests", title = "P-values") +
      ggplot2::theme_bw())
  }
  qq <- qq_points(object, alpha)
  df <- as.data.frame(qq)
  kinds <- qq_legend(alpha)
  kind <- qq_kind(qq)
  df$kind <- factor(kinds[kind], levels = kinds)
  marks <- .qq_marks
  g <- ggplot2::ggplot(df, ggplot2::aes(.data$expected, .data$observed)) +
    ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$low, ymax = .data$high),
                         fill = "grey85") +
    ggplot2::geom_abline(intercept = 0, slope = 1) +
    ggplot2::geom_point(ggplot2::aes(shape = .data$kind, colour = .data$kind,
                                     size = .data$kind)) +
    ggplot2::scale_shape_manual(values = stats::setNames(marks$pch, kinds),
                                name = NULL) +
    ggplot2::scale_colour_manual(values = stats::setNames(marks$col, kinds),
                                 name = NULL) +
    ggplot2::scale_size_manual(values = stats::setNames(marks$cex * 2, kinds),
                               name = NULL) +
    ggplot2::labs(x = "Expected -log10(p) under the null",
                  y = "Observed -log10(p)", title = "QQ plot") +
    ggplot2::theme_bw()
  labs <- qq_labels(qq, label)
  if (nrow(labs)) {
    # ggplot2 sizes text in the device's units, unknown until it is drawn:
    # the labels are placed for a panel of about 5 x 3.5 inches, where a
    # size-3 character is about 1/65 of the width and 1/25 of the height.
    xr <- range(df$expected)
    yr <- range(df$observed, df$low, df$high)
    xlim <- xr + c(-1, 1) * 0.045 * diff(xr)
    ylim <- yr + c(-1, 1) * 0.045 * diff(yr)
    cw <- diff(xlim) / 65
    h <- diff(ylim) / 25 * 1.2
    at <- place_labels(labs$x, labs$y, w = (nchar(labs$text) + 1) * cw, h = h,
                       xlim = xlim, ylim = ylim, pad = cw,
                       avoid = qq_obstacles(qq, label))
    labs <- cbind(labs, lx = at$x, ly = at$y, anchor = at$anchor,
                  moved = at$moved)
    labs <- labs[!is.na(labs$lx), ]
    g <- g +
      ggplot2::geom_segment(data = labs[labs$moved, ],
                            ggplot2::aes(x = .data$x, y = .data$y,
                                         xend = .data$anchor, yend = .data$ly),
                            colour = "grey40", linewidth = 0.3) +
      ggplot2::geom_text(data = labs, ggplot2::aes(x = .data$lx, y = .data$ly,
                                                   label = .data$text),
                         hjust = 0, size = 3)
  }
  g
}
