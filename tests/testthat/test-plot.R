# The pictures run, warn about nothing and return their input; they are
# looked at, not compared pixel by pixel (tools/plots renders them).

quietly_draws <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  withCallingHandlers(code, warning = function(w) stop("warning: ", conditionMessage(w)))
}

test_that("plot() draws single tests and many, and returns them invisibly", {
  p <- c(1, 2, 1) / 4
  singles <- list(
    exact = multinom_test(c(21, 30, 9), p),
    exact_llr = multinom_test(c(3, 0, 2, 7, 1), 1:5 / 15, statistic = "llr"),
    exact_sampled = multinom_test(c(21, 30, 9), p),
    mc = with_rng("Mersenne-Twister", 1, multinom_test(c(21, 30, 9), p, method = "mc", n_sim = 500)),
    mc_chisq = with_rng("Mersenne-Twister", 1, {
      multinom_test(c(21, 30, 9), p, method = "mc", statistic = "chisq", n_sim = 500)
    }),
    impossible = multinom_test(c(1, 2, 3), c(0, 0.5, 0.5))
  )
  for (name in names(singles)) {
    res <- singles[[name]]
    expect_s3_class(res, c("multinom_test", "htest"))
    max_outcomes <- if (name == "exact_sampled") 10 else 2e5
    drawn <- with_rng("Mersenne-Twister", 2, {
      before <- random_seed()
      out <- withVisible(quietly_draws(plot(res, n_draws = 2000, max_outcomes = max_outcomes)))
      expect_identical(random_seed(), before, info = name)   # the stream is left alone
      out
    })
    expect_false(drawn$visible, info = name)
    expect_identical(drawn$value, res, info = name)
  }
  many <- with_rng("Mersenne-Twister", 3, {
    x <- rmultinom(200, 40, p)
    x[, 1:3] <- rmultinom(3, 40, c(0.5, 0.3, 0.2))
    multinom_tests(x, p)
  })
  expect_s3_class(many, c("multinom_tests", "data.frame"))
  drawn <- withVisible(quietly_draws(plot(many, label = 3)))
  expect_false(drawn$visible)
  expect_identical(drawn$value, many)
  # Still a data frame to everything else.
  expect_identical(nrow(many[many$p.value < 0.5, ]), sum(many$p.value < 0.5))
})

test_that("the null distribution behind a plot is the test's", {
  res <- multinom_test(c(5, 14, 6), c(1, 2, 1) / 4)
  d <- Plivex:::null_distribution(res, 1000, 2e5)
  expect_true(d$exact)
  expect_equal(sum(d$weights), 1)
  counted <- Plivex:::statistic_counts(d$values, unname(res$statistic), "prob", 25)
  expect_equal(sum(d$weights[counted]), res$p.value, tolerance = 1e-9)
})

test_that("autoplot() gives ggplot objects when ggplot2 is there", {
  skip_if_not_installed("ggplot2")
  p <- c(1, 2, 1) / 4
  res <- multinom_test(c(21, 30, 9), p)
  many <- with_rng("Mersenne-Twister", 4, multinom_tests(rmultinom(50, 40, p), p))
  for (g in list(ggplot2::autoplot(res), ggplot2::autoplot(many, label = 2),
                 ggplot2::autoplot(many, type = "histogram"))) {
    expect_s3_class(g, "ggplot")
    quietly_draws(print(g))
  }
})

test_that("QQ labels: one per tie, inside the region, not overlapping", {
  qq <- list(test = paste0("t", 1:8), expected = c(3, 2.8, 2.6, 2.4, 2.2, 1, 0.5, 0.1),
             observed = c(5, 3, 3, 3, 2.9, 1, 0.5, 0.1))
  labs <- Plivex:::qq_labels(qq, 5L)
  # t2 to t4 tie: one label, at the left end of their row.
  expect_identical(labs$text, c("t1", "t2 +2 tied", "t5"))
  expect_identical(labs$x, c(3, 2.4, 2.2))
  w <- rep(0.6, 3)
  at <- Plivex:::place_labels(labs$x, labs$y, w = w, h = 0.3, xlim = c(0, 3.2),
                              ylim = c(0, 5.2), pad = 0.05,
                              avoid = Plivex:::qq_obstacles(qq, 5L))
  expect_false(anyNA(at$x))
  box <- cbind(at$x, at$x + w, at$y - 0.15, at$y + 0.15)
  expect_true(all(box[, 1] >= 0 & box[, 2] <= 3.2 & box[, 3] >= 0 & box[, 4] <= 5.2))
  overlap <- outer(seq_len(3), seq_len(3), Vectorize(function(i, j) {
    i < j && box[i, 1] < box[j, 2] && box[j, 1] < box[i, 2] &&
      box[i, 3] < box[j, 4] && box[j, 3] < box[i, 4]
  }))
  expect_false(any(overlap))
  # No room at all: the label is left out rather than drawn off the plot.
  at <- Plivex:::place_labels(1, 1, w = 10, h = 0.3, xlim = c(0, 2), ylim = c(0, 2), pad = 0.05)
  expect_true(is.na(at$x))
  # A line across the plot (the genome plot's threshold) is kept clear: a
  # label whose point sits just above it moves off the point's row.
  line <- Plivex:::obstacles(hline = 1)
  at <- Plivex:::place_labels(1, 1.05, w = 0.5, h = 0.3, xlim = c(0, 3), ylim = c(0, 3),
                              pad = 0.05, boxes = line)
  expect_true(at$moved && (at$y - 0.15 > 1 || at$y + 0.15 < 1))
})

test_that("single tests take a log axis, by choice or below p = 0.01", {
  tail <- multinom_test(c(2, 30, 2), c(1, 2, 1) / 4)
  null <- multinom_test(c(21, 30, 9), c(1, 2, 1) / 4)
  expect_true(Plivex:::check_log(NULL, tail))
  expect_false(Plivex:::check_log(NULL, null))
  for (res in list(tail, null)) {
    for (log in list(NULL, TRUE, FALSE)) {
      expect_invisible(quietly_draws(plot(res, log = log)))
    }
  }
  expect_error(plot(null, log = NA), "'log' must be TRUE or FALSE")
  expect_error(plot(multinom_tests(cbind(c(1, 2, 1)), c(1, 2, 1) / 4), label = -1),
               "'label' must be a single non-negative whole number")
  impossible <- multinom_test(c(3, 5, 1), c(0, 0.5, 0.5))
  d <- Plivex:::null_distribution(impossible, 100, 2e5)
  expect_match(Plivex:::plot_subtitle(impossible, d), "^x has counts where p = 0")
  # An exact test drawn from a sample says the p-value is exact.
  big <- multinom_test(c(30, 20, 25, 15, 10, 12, 8), rep(1 / 7, 7), method = "exact")
  d <- Plivex:::null_distribution(big, 100, 1000)
  expect_match(d$source, "^null distribution sampled \\(100 draws; .* outcomes are too many to list\\); the p-value is exact$")
  mc <- with_rng("Mersenne-Twister", 1, multinom_test(c(21, 30, 9), c(1, 2, 1) / 4, method = "mc", n_sim = 100))
  expect_match(Plivex:::null_distribution(mc, 100, 1000)$source,
               "draws made for this picture, not the test's own$")
  skip_if_not_installed("ggplot2")
  for (res in list(tail, null, impossible)) {
    quietly_draws(print(ggplot2::autoplot(res)))
    quietly_draws(print(ggplot2::autoplot(res, log = FALSE)))
  }
})

# What a base plot drew: the plot region's coordinates, and every text
# drawn, through a recording device.
recorded <- function(code) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 550)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  code
  list(usr = graphics::par("usr"), plot = grDevices::recordPlot())
}

calls_of <- function(rec) {
  vapply(rec$plot[[1]], function(e) deparse(e[[2]][[1]])[1], "")
}

test_that("plot() takes main, sub, xlab, ylab, col, xlim, ylim and type", {
  p <- c(1, 2, 1) / 4
  res <- multinom_test(c(AA = 21, Aa = 30, aa = 9), p)
  expect_invisible(quietly_draws(plot(res, main = "M", sub = "S", xlab = "X",
                                      ylab = "Y", col = c("red", "white"),
                                      xlim = c(-15, 0), ylim = c(0, 0.5))))
  rec <- recorded(plot(res, xlim = c(-15, 0), ylim = c(0, 0.5)))
  expect_equal(rec$usr[1:2], c(-15, 0) + c(-0.6, 0.6), tolerance = 1e-6)
  expect_equal(rec$usr[3:4], c(0, 0.5) + c(-0.02, 0.02), tolerance = 1e-6)
  many <- with_rng("Mersenne-Twister", 3, {
    x <- rmultinom(200, 40, p)
    x[, 1:3] <- rmultinom(3, 40, c(0.5, 0.3, 0.2))
    multinom_tests(x, p)
  })
  for (type in c("both", "qq", "histogram")) {
    expect_invisible(quietly_draws(plot(many, type = type, main = "M", xlab = "X",
                                        ylab = "Y", sub = "S", col = "red",
                                        label = 2)))
  }
  expect_invisible(quietly_draws(plot(many, type = "qq", xlim = c(0, 3), ylim = c(0, 10))))
  expect_error(plot(many, type = "genome"), "needs a chromosome column")
  expect_error(plot(many, type = "manhattan"), "'type' must be")
  expect_error(plot(res, col = "nocolour"), "'col' must be one or more colours")
  expect_error(plot(many, scale = "sqrt"), "'scale' must be")
})

test_that("legends cross no bar, line or point", {
  p <- c(1, 2, 1) / 4
  # x far left: the observed line there, the bars right.
  far <- multinom_test(c(2, 30, 2), p)
  pic <- Plivex:::single_picture(far, 1000, 2e5, 40, FALSE)
  rec <- recorded({
    graphics::plot.new()
    obst <- Plivex:::obstacles(rects = pic$rects, vline = pic$obs)
    spot <- Plivex:::legend_spot(pic$legend, c("topleft", "topright", "top"),
                                 obst, pic$xlim, pic$ylim, "")
  })
  b <- spot$box
  expect_false(Plivex:::boxes_hit(b, obst))
  expect_false(b[1] < pic$obs && b[2] > pic$obs)
  # The p-value histogram with a tall first bar.
  x <- with_rng("Mersenne-Twister", 9, rmultinom(400, 60, p))
  x[, 1:150] <- with_rng("Mersenne-Twister", 9, rmultinom(150, 60, c(0.5, 0.3, 0.2)))
  many <- multinom_tests(x, p)
  pic <- Plivex:::hist_picture(many)
  rec <- recorded({
    graphics::plot.new()
    obst <- Plivex:::obstacles(rects = pic$rects, hline = pic$expected)
    spot <- Plivex:::legend_spot(pic$legend, c("topright", "top", "topleft"),
                                 obst, pic$xlim, pic$ylim, "")
  })
  expect_false(Plivex:::boxes_hit(spot$box, obst))
  # The QQ plot: clear of the points, the diagonal and the band.
  pic <- Plivex:::qq_picture(many, 0.05, 3L)
  rec <- recorded({
    graphics::plot.new()
    obst <- Plivex:::qq_obstacle_boxes(pic$qq, pic$labels)
    spot <- Plivex:::legend_spot(pic$legend, c("bottomright", "topleft", "right"),
                                 obst, pic$xlim, pic$ylim, "")
  })
  expect_false(Plivex:::boxes_hit(spot$box, obst))
})

test_that("the QQ axis caps itself when a few values dwarf the rest", {
  p <- c(1, 2, 1) / 4
  x <- with_rng("Mersenne-Twister", 2, rmultinom(500, 60, p))
  plain <- multinom_tests(x, p)
  expect_identical(Plivex:::qq_picture(plain, 0.05, 0L)$qq$axis, "linear")
  x[, 1:2] <- c(60, 0, 0)
  strong <- multinom_tests(x, p)
  pic <- Plivex:::qq_picture(strong, 0.05, 2L)
  expect_identical(pic$qq$axis, "cap")
  expect_true(all(pic$qq$observed <= pic$qq$cap))
  expect_identical(sum(pic$qq$capped), 2L)
  expect_identical(pic$labels$text[1], "1 +1 tied (35.8)")
  expect_match(pic$title, "axis capped at")
  expect_identical(Plivex:::qq_picture(strong, 0.05, 0L, scale = "linear")$qq$axis, "linear")
  expect_identical(Plivex:::qq_picture(strong, 0.05, 0L, cap = 5)$qq$cap, 5)
  lg <- Plivex:::qq_picture(strong, 0.05, 0L, "log")$qq
  expect_equal(max(lg$observed), log10(1 + max(-strong$log.p.value / log(10))))
  for (scale in c("auto", "linear", "cap", "log")) {
    expect_invisible(quietly_draws(plot(strong, type = "qq", scale = scale, label = 3)))
  }
})

test_that("the log floor comes from the data and shows the counted mass", {
  res <- multinom_test(c(100, 0, 0), c(1, 2, 1) / 4)
  pic <- Plivex:::single_picture(res, 1000, 2e5, 40, TRUE)
  counted <- pic$rects[pic$rects$part == "counted in the p-value", ]
  expect_gt(nrow(counted), 0L)
  expect_lt(pic$floor, min(counted$top))
  expect_true(all(pic$rects$top >= pic$floor))
})

test_that("a genome plot draws -log10 p along the chromosomes", {
  g <- geno_tables$listeria
  g$pos <- c(0, 10.5, 30, 12, 5)
  res <- suppressMessages(multinom_tests(g, c(CC = 0.25, CB = 0.5, BB = 0.25)))
  pic <- Plivex:::genome_picture(res, 0.05, 2L)
  expect_identical(pic$chrs, c("1", "13", "19", "X"))
  expect_equal(pic$y, -log10(res$p.value))
  expect_true(all(diff(pic$at[c(1, 2)]) == 10.5))
  expect_true(pic$at[3] > pic$at[2])
  sig <- p.adjust(res$p.value, "BH") <= 0.05
  expect_equal(pic$threshold, -log10(max(res$p.value[sig])))
  none <- res
  none$p.value <- pmax(none$p.value, 0.5)
  none$log.p.value <- log(none$p.value)
  expect_equal(Plivex:::genome_picture(none, 0.05, 0L)$threshold, -log10(0.05 / 5))
  expect_invisible(quietly_draws(plot(res, type = "genome", label = 2, main = "listeria")))
  # Without positions the markers go in their order.
  res$pos <- NULL
  expect_match(Plivex:::genome_picture(res, 0.05, 0L)$xlab, "in their order")
  skip_if_not_installed("ggplot2")
  gg <- ggplot2::autoplot(res, type = "genome", label = 2)
  quietly_draws(print(gg))
  # The legend keys the marks that stand out, as the base plot's does, not
  # the grey points of the other tests.
  shapes <- ggplot2::ggplot_build(gg)$plot$scales$get_scales("shape")$get_breaks()
  expect_identical(as.character(shapes), if (any(sig)) "BH-adjusted p <= 0.05" else character())
  expect_true(any(sig))
})
