# auto's worst cases: tests where Monte Carlo finds few hits, so that auto
# considers refining them. Times auto against method = "mc" on the same
# input and seed; the plan keeps the ratio within a small multiple.
# Rscript bench/bench-auto.R
suppressMessages(library(Plivex))
# Best of three calls of f(), each from the same seed.
time_of <- function(f) {
  best <- Inf
  for (i in 1:3) {
    set.seed(1)
    best <- min(best, system.time(f())[["elapsed"]])
  }
  best
}
tail_x <- function(n, p, shift) {
  x <- round(n * p)
  x[1] <- x[1] + shift
  x[length(x)] <- x[length(x)] - shift
  x
}
cases <- list(
  list(name = "K = 3, n = 1e5", x = tail_x(1e5, rep(1 / 3, 3), 1500), p = rep(1 / 3, 3)),
  list(name = "K = 3, n = 1e6", x = tail_x(1e6, rep(1 / 3, 3), 5000), p = rep(1 / 3, 3)),
  list(name = "K = 4, n = 3000", x = tail_x(3000, rep(0.25, 4), 120), p = rep(0.25, 4)),
  list(name = "K = 20, n = 800", x = c(rep(20, 10), rep(60, 10)), p = rep(0.05, 20)),
  list(name = "K = 1000, n = 1e6", x = tail_x(1e6, rep(1e-3, 1000), 300), p = rep(1e-3, 1000)),
  list(name = "K = 1000, n = 1000, corner", x = c(1000, rep(0, 999)), p = rep(1e-3, 1000)),
  list(name = "K = 1000, n = 1e4, corner", x = c(1e4, rep(0, 999)), p = rep(1e-3, 1000)),
  list(name = "K = 50, n = 10, corner", x = c(10, rep(0, 49)), p = rep(0.02, 50)),
  list(name = "K = 40, n = 8, corner", x = c(rep(0, 12), 8, rep(0, 27)), p = rep(1 / 40, 40)),
  list(name = "K = 60, 59 ones and 81", x = c(rep(1, 59), 81), p = rep(1 / 60, 60)),
  list(name = "K = 100, n = 500, tail", x = c(rep(10, 10), rep(5, 80), rep(0, 10)), p = rep(0.01, 100)),
  list(name = "K = 200, n = 2000, unequal p", x = tail_x(2000, (1:200) / sum(1:200), 15),
       p = (1:200) / sum(1:200))
)
cat("| case | auto (s) | mc (s) | ratio | auto gave |\n|---|---:|---:|---:|---|\n")
for (cs in cases) {
  ta <- time_of(function() multinom_test(cs$x, cs$p))
  tm <- time_of(function() multinom_test(cs$x, cs$p, method = "mc"))
  set.seed(1)
  a <- multinom_test(cs$x, cs$p)
  cat(sprintf("| %s | %.3f | %.3f | %.1f | %s |\n", cs$name, ta, tm, ta / tm, a$computed.by))
}

# A batch of 200 far-tail tests (K = 10, n = 200, 40 counts added to one
# category), default call against method = "mc": a test with few hits
# hands its Monte Carlo run over to the refinement, so auto's extra cost
# is the refinement alone. Median of three calls.
K <- 10
p <- rep(1 / K, K)
set.seed(42)
m <- sapply(1:200, function(i) {
  x <- as.vector(rmultinom(1, 200, p))
  j <- sample(K, 1)
  x[j] <- x[j] + 40
  x
})
m <- apply(m, 2, function(x) round(x * 200 / sum(x)))
m[K, ] <- m[K, ] + 200 - colSums(m)
batch_time <- function(method) {
  median(replicate(3, system.time({
    set.seed(1)
    multinom_tests(m, p, method = method)
  })[["elapsed"]]))
}
ta <- batch_time("auto")
tm <- batch_time("mc")
set.seed(1)
r <- multinom_tests(m, p)
cat(sprintf("\n200 far-tail tests in one batch: auto %.2f s, mc %.2f s (ratio %.1f); %d refined\n",
            ta, tm, ta / tm, sum(r$method != "mc")))
