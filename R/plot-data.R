# What the pictures draw, for base graphics (plot.R) and ggplot2
# (plot-ggplot.R) alike: the rectangles of a single test's null
# distribution, the points of a QQ plot and of a genome plot, their marks,
# labels and legends, and where a legend or label finds room.

# ---- A single test ----------------------------------------------------

# The picture of a single test: its rectangles (one table, drawn in this
# order), the observed value, the axes' labels and the legend.
single_picture <- function(x, n_draws, max_outcomes, breaks, log,
                           col = NULL) {
  log <- check_log(log, x)
  col <- check_col(col, c("grey55", "white"), "col")
  d <- null_distribution(x, n_draws, max_outcomes)
  obs <- unname(x$statistic)
  bins <- bin_distribution(d, obs, breaks)
  nb <- length(bins$left)
  total <- bins$counted + bins$other
  parts <- c("counted in the p-value", "not counted")
  if (log) {
    # On a log axis the two parts of a bin cannot be stacked: each bin is
    # drawn whole, from the floor, and its counted mass over it, so the
    # counted bars alone are the p-value's mass. Bins under the floor are
    # left out.
    floor <- log_floor(bins)
    rects <- data.frame(left = rep(bins$left, 2L), right = rep(bins$right, 2L),
                        bottom = floor, top = c(total, bins$counted),
                        part = rep(parts[2:1], each = nb))
    rects <- rects[rects$top >= floor & rects$top > 0, ]
  } else {
    floor <- 0
    rects <- data.frame(left = rep(bins$left, 2L), right = rep(bins$right, 2L),
                        bottom = c(rep(0, nb), bins$counted),
                        top = c(bins$counted, total),
                        part = rep(parts, each = nb))
    rects <- rects[rects$top > rects$bottom, ]
  }
  rects$part <- factor(rects$part, levels = parts)
  rects$fill <- col[as.integer(rects$part)]
  rownames(rects) <- NULL
  shown <- rects[rects$part == parts[2L] | !log, ]
  xr <- range(rects$left, rects$right, if (is.finite(obs)) obs)
  top <- max(rects$top)
  finite <- is.finite(obs)
  legend <- data.frame(
    label = c(if (finite) "observed", parts),
    lty = c(if (finite) 2, NA, NA), lwd = c(if (finite) 2, NA, NA),
    pch = c(if (finite) NA, 22, 22), fill = c(if (finite) NA, col),
    stringsAsFactors = FALSE)
  list(rects = rects, obs = obs, log = log, floor = floor,
       xlim = xr, ylim = if (log) c(floor, top * 3) else c(0, top * 1.04),
       xlab = statistic_axis(d$statistic), ylab = mass_axis(d$exact, log),
       title = plot_title(x), subtitle = plot_subtitle(x, d),
       legend = legend, col = col)
}

# A log axis by default where the counted mass would be too thin to see.
check_log <- function(log, x) {
  if (is.null(log)) return(x$p.value < 0.01)
  check_flag(log, "log")
}

# Colours: NULL for the defaults, else one or more colours, recycled to
# as many as the defaults.
check_col <- function(col, default, name) {
  if (is.null(col)) return(default)
  ok <- tryCatch({
    grDevices::col2rgb(col)
    TRUE
  }, error = function(e) FALSE)
  if (!ok || !length(col)) {
    stop_arg("'", name, "' must be one or more colours, not ", describe(col))
  }
  rep_len(col, length(default))
}

# The lowest bar on a log axis, from the data: a decade under the smallest
# counted mass, so that the p-value's mass always shows, and otherwise a
# decade under the smallest mass, but no more than twelve decades under
# the largest, so that a bin of a few ulps does not squash the rest.
log_floor <- function(bins) {
  m <- c(bins$counted, bins$other)
  m <- m[m > 0]
  rest <- max(min(m) / 10, max(m) * 1e-12)
  counted <- bins$counted[bins$counted > 0]
  floor <- if (length(counted)) min(rest, min(counted) / 10) else rest
  max(floor, .Machine$double.xmin)
}

mass_axis <- function(exact, log) {
  paste0(if (exact) "Probability" else "Share of null draws",
         if (log) " (log scale)")
}

# ---- Many tests: histogram --------------------------------------------

hist_picture <- function(x, col = NULL) {
  col <- check_col(col, "grey85", "col")
  at <- seq(0, 1, by = 0.05)
  counts <- tabulate(findInterval(x$p.value, at, rightmost.closed = TRUE,
                                  all.inside = TRUE), length(at) - 1L)
  rects <- data.frame(left = at[-length(at)], right = at[-1L], bottom = 0,
                      top = counts, part = "tests", fill = col[1L])
  expected <- nrow(x) / 20
  list(rects = rects, expected = expected,
       xlim = c(0, 1), ylim = c(0, max(counts, expected) * 1.04),
       xlab = "p-value", ylab = "Number of tests", title = "P-values",
       legend = data.frame(label = "expected if all are null", lty = 2,
                           lwd = 1, pch = NA, fill = NA))
}

# ---- Many tests: QQ plot ----------------------------------------------

# The QQ plot's points, smallest p-value first, from the log p-values so
# that exact p-values below the smallest double keep their place. A test
# with p = 0 (impossible under p) has no place on the axis; it is drawn
# above every other point, and marked as such. On the "cap" axis the
# points above the cap are drawn at it, with their own mark; on the "log"
# axis both axes show log10(1 - log10 p), so that the diagonal stays the
# diagonal.
qq_points <- function(x, alpha, axis = "linear", cap = NULL) {
  n <- nrow(x)
  o <- order(x$log.p.value)
  i <- seq_len(n)
  observed <- -x$log.p.value[o] / log(10)
  expected <- -log10(stats::ppoints(n))
  impossible <- is.infinite(observed)
  capped <- rep(FALSE, n)
  top <- max(c(observed[!impossible], expected))
  if (axis == "cap") {
    if (is.null(cap)) cap <- qq_cap(observed[!impossible], expected)
    capped <- !impossible & observed > cap
    observed[capped] <- cap
    top <- min(top, cap)
  }
  if (any(impossible)) observed[impossible] <- top * 1.08 + 0.5
  out <- list(
    test = x$test[o],
    expected = expected,
    observed = observed,
    low = -log10(stats::qbeta(0.975, i, n - i + 1)),
    high = -log10(stats::qbeta(0.025, i, n - i + 1)),
    significant = (stats::p.adjust(x$p.value, "BH") <= alpha)[o],
    impossible = impossible,
    capped = capped,
    true_observed = -x$log.p.value[o] / log(10),
    axis = axis,
    cap = if (axis == "cap") cap
  )
  if (axis == "log") {
    for (f in c("expected", "observed", "low", "high")) {
      out[[f]] <- log10(1 + out[[f]])
    }
  }
  out
}

# The QQ axis: "linear", or "cap" when a few values dwarf the rest (the
# largest is more than five times the larger of the null's largest
# expected value and the fifth largest observed, so that the null band
# would be squashed into the bottom fifth).
qq_axis <- function(axis, observed, expected) {
  if (axis != "auto") return(axis)
  finite <- observed[is.finite(observed)]
  if (!length(finite)) return("linear")
  if (max(finite) > 5 * qq_bulk(finite, expected)) "cap" else "linear"
}

qq_bulk <- function(observed, expected) {
  o <- sort(observed, decreasing = TRUE)
  max(expected, o[min(length(o), 5L)], 1)
}

# The cap: twice the bulk, so that the bulk fills half the axis.
qq_cap <- function(observed, expected) {
  signif(2 * qq_bulk(observed, expected), 2)
}

check_qq_axis <- function(scale) {
  check_choice(scale, "scale", c("auto", "linear", "cap", "log"))
}

# Marks of the QQ plot, by kind of point: discoveries filled and black,
# the rest small and translucent, so that thousands of overlapping nulls
# read as a grey cloud and not as discoveries; impossible tests a
# triangle at the top, tests beyond the cap an open triangle at it.
.qq_marks <- list(pch = c(19, 16, 17, 2), cex = c(0.7, 0.5, 1, 0.9),
                  col = c("black", grDevices::rgb(0, 0, 0, 0.25), "black",
                          "black"),
                  legend_col = c("black", "grey55", "black", "black"))

qq_legend <- function(alpha, cap = NULL) {
  c(sprintf("BH-adjusted p <= %g", alpha), "other",
    "p = 0 (impossible), drawn at the top",
    sprintf("-log10(p) above %s, drawn at it", format(cap)))
}

qq_kind <- function(qq) {
  ifelse(qq$impossible, 3L, ifelse(qq$capped, 4L,
                                   ifelse(qq$significant, 1L, 2L)))
}

# The whole QQ picture: points, band, marks, legend and labels (placed
# later, once the legend has its place).
qq_picture <- function(x, alpha, label, scale = "auto", cap = NULL,
                       col = NULL) {
  axis <- check_qq_axis(scale)
  if (!is.null(cap) && (!is.numeric(cap) || length(cap) != 1L ||
                        is.na(cap) || cap <= 0)) {
    stop_arg("'cap' must be a single positive number, not ", describe(cap))
  }
  n <- nrow(x)
  raw <- -x$log.p.value / log(10)
  axis <- if (!is.null(cap) && axis == "auto") "cap" else
    qq_axis(axis, raw, -log10(stats::ppoints(n)))
  qq <- qq_points(x, alpha, axis, cap)
  marks <- .qq_marks
  marks$col[1L] <- marks$legend_col[1L] <- check_col(col, "black", "col")[1L]
  kind <- qq_kind(qq)
  used <- sort(unique(kind))
  labs <- qq_labels(qq, label)
  lab <- "-log10(p)"
  legend <- data.frame(
    label = c(qq_legend(alpha, qq$cap)[used], "expected, if all are null",
              "95% band under the null"),
    lty = c(rep(NA, length(used)), 1, NA), lwd = c(rep(NA, length(used)), 1, NA),
    pch = c(marks$pch[used], NA, 15),
    col = c(marks$legend_col[used], "black", "grey85"),
    fill = NA, stringsAsFactors = FALSE)
  on_log <- if (axis == "log") " (log scale)" else ""
  list(qq = qq, kind = kind, marks = marks, labels = labs, legend = legend,
       xlab = paste0("Expected ", lab, " under the null", on_log),
       ylab = paste0("Observed ", lab, on_log),
       title = if (axis == "cap") sprintf("QQ plot (axis capped at %s)", format(qq$cap))
               else "QQ plot",
       xlim = range(qq$expected),
       ylim = range(qq$observed, qq$low, qq$high))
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
  if (!is.null(qq$capped)) {
    # A point drawn at the cap says where it is.
    beyond <- qq$capped[first]
    text[beyond] <- sprintf("%s (%.3g)", text[beyond], qq$true_observed[first][beyond])
  }
  data.frame(x = qq$expected[last], y = qq$observed[last], text = text,
             stringsAsFactors = FALSE)
}

# The points a label must not cover: the top of the QQ plot, where the
# labels go.
qq_obstacles <- function(qq, label) {
  top <- seq_len(min(length(qq$test), max(200L, 4L * label)))
  list(x = qq$expected[top], y = qq$observed[top])
}

# ---- Many tests: along the genome -------------------------------------

# The columns of a result that hold the chromosome and the position.
genome_columns <- function(x) {
  key <- gsub("[^a-z0-9]", "", tolower(names(x)))
  chr <- names(x)[key %in% c("chr", "chrom", "chromosome", "seqnames",
                             "seqname", "contig", "scaffold", "lg")][1L]
  pos <- names(x)[key %in% c("pos", "position", "poscm", "posmb", "posbp",
                             "cm", "mb", "bp", "start")][1L]
  if (is.na(chr)) {
    stop_arg("type = \"genome\" needs a chromosome column (such as 'chr') ",
             "in the result; it comes from a data frame 'x' that has one ",
             "(qtl's geno.table() does), or add it: res$chr <- ...")
  }
  list(chr = chr, pos = if (!is.na(pos)) pos)
}

# -log10 p by position along the chromosomes, in their order of first
# appearance, each chromosome's positions shifted past the last one's,
# with the Benjamini-Hochberg threshold: the largest p-value that passes,
# or, when none does, the one the smallest p-value would have needed
# (alpha / n).
genome_picture <- function(x, alpha, label, col = NULL) {
  cols <- genome_columns(x)
  col <- check_col(col, c("grey15", "grey60"), "col")
  chr <- as.character(x[[cols$chr]])
  chrs <- unique(chr)
  pos <- if (is.null(cols$pos)) stats::ave(seq_along(chr), chr, FUN = seq_along)
         else as.double(x[[cols$pos]])
  if (anyNA(pos)) pos[is.na(pos)] <- 0
  span <- vapply(chrs, function(k) max(pos[chr == k]) - min(pos[chr == k]), 0)
  gap <- max(span) * 0.04 + 1e-9
  start <- c(0, cumsum(span + gap))[seq_along(chrs)]
  lowest <- vapply(chrs, function(k) min(pos[chr == k]), 0)
  k <- match(chr, chrs)
  at <- start[k] + pos - lowest[k]
  y <- -x$log.p.value / log(10)
  impossible <- is.infinite(y)
  top <- max(c(y[!impossible], 1))
  y[impossible] <- top * 1.08 + 0.5
  adj <- stats::p.adjust(x$p.value, "BH")
  significant <- adj <= alpha
  threshold <- if (any(significant)) max(x$p.value[significant]) else alpha / nrow(x)
  o <- order(x$log.p.value)
  labels <- qq_labels(list(test = x$test[o], expected = at[o], observed = y[o]),
                      label)
  legend <- data.frame(
    label = c(sprintf("BH-adjusted p <= %g", alpha),
              if (any(significant)) sprintf("BH threshold at %g", alpha)
              else sprintf("BH threshold at %g (none pass)", alpha),
              if (any(impossible)) "p = 0 (impossible), drawn at the top"),
    lty = c(NA, 2, if (any(impossible)) NA), lwd = c(NA, 1.5, if (any(impossible)) NA),
    pch = c(19, NA, if (any(impossible)) 17),
    col = c("black", "firebrick", if (any(impossible)) "black"), fill = NA,
    stringsAsFactors = FALSE)
  list(at = at, y = y, chr = chr, chrs = chrs,
       mid = start + span / 2, bounds = start + span + gap / 2,
       colour = ifelse(significant, "black", col[(k - 1L) %% 2L + 1L]),
       pch = ifelse(impossible, 17, ifelse(significant, 19, 16)),
       cex = ifelse(significant | impossible, 0.8, 0.55),
       threshold = -log10(threshold), labels = labels, legend = legend,
       xlab = if (is.null(cols$pos)) "Chromosome (markers in their order)"
              else paste0("Chromosome (", cols$pos, ")"),
       ylab = "-log10(p)", title = "P-values along the genome",
       xlim = range(at), ylim = c(0, max(y, -log10(threshold)) * 1.04))
}

# ---- Finding room -------------------------------------------------------

# Whether each box (rows of left, right, bottom, top) overlaps any
# obstacle (rows of the same; a point or a line is a box of no width or
# height).
boxes_hit <- function(box, obstacles) {
  if (is.null(obstacles) || !nrow(obstacles)) return(FALSE)
  any(obstacles[, 1L] <= box[2L] & obstacles[, 2L] >= box[1L] &
        obstacles[, 3L] <= box[4L] & obstacles[, 4L] >= box[3L], na.rm = TRUE)
}

# Obstacles from rectangles, points, a polyline (as boxes between its
# vertices) and lines across the region.
obstacles <- function(rects = NULL, x = NULL, y = NULL, line = NULL,
                      vline = NULL, hline = NULL) {
  out <- list()
  if (!is.null(rects) && nrow(rects)) {
    out$r <- cbind(rects$left, rects$right, rects$bottom, rects$top)
  }
  if (length(x)) out$p <- cbind(x, x, y, y)
  for (l in line) {
    n <- length(l$x)
    if (n > 1L) {
      i <- seq_len(n - 1L)
      out[[length(out) + 1L]] <- cbind(pmin(l$x[i], l$x[i + 1L]),
                                       pmax(l$x[i], l$x[i + 1L]),
                                       pmin(l$y[i], l$y[i + 1L]),
                                       pmax(l$y[i], l$y[i + 1L]))
    }
  }
  for (v in vline) out[[length(out) + 1L]] <- cbind(v, v, -Inf, Inf)
  for (h in hline) out[[length(out) + 1L]] <- cbind(-Inf, Inf, h, h)
  if (!length(out)) return(NULL)
  m <- do.call(rbind, unname(out))
  m[stats::complete.cases(m), , drop = FALSE]
}

# Places labels (left-aligned text of width w and height h, in data
# units) near their points without overlapping each other, the points in
# `avoid`, the boxes in `boxes` or the region's edges: first to the left of
# the point, where a QQ plot is empty above the line, then to the right,
# then up or down in steps of one line, up to four lines. Returns each
# label's left x, centre y, where its leader line ends and whether it moved
# off its point's row; x is NA for a label that found no room, which is
# better left out than drawn far from its point.
place_labels <- function(x, y, w, h, xlim, ylim, pad, avoid = NULL,
                         boxes = NULL) {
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
             avoid$y > box[3L] & avoid$y < box[4L]) &&
      !boxes_hit(box, boxes)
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

check_label <- function(label) {
  if (!is.numeric(label) || length(label) != 1L || is.na(label) ||
      label < 0 || label != trunc(label)) {
    stop_arg("'label' must be a single non-negative whole number, not ",
             describe(label))
  }
  as.integer(min(label, .int_max))
}

# ---- The null distribution ----------------------------------------------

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
    source <- if (x$computed.by == "exact") {
      # The p-value is exact; only the picture is sampled.
      paste0("null distribution sampled (", big_mark(n_draws), " draws; ",
             format(outcomes, digits = 3, big.mark = ","),
             " outcomes are too many to list); the p-value is exact")
    } else {
      paste0("null distribution from ", big_mark(n_draws),
             " draws made for this picture, not the test's own")
    }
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
  tol <- tie_tolerance(statistic, n, obs)
  if (statistic == "prob") v <= obs + tol else v >= obs - tol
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
