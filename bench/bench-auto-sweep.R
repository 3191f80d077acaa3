# auto against method = "mc" on random tests where Monte Carlo finds many
# hits (x drawn from p): K from 3 to 100, n from 10 to 1000, p from a flat
# Dirichlet, n_sim 100, 1000 and 1e4; each time the median of five rounds
# from the same seed. Prints the 15 worst ratios and the ratio's median,
# 90% and largest at each n_sim. Run from the repository root with the
# package installed:
#
#   Rscript bench/bench-auto-sweep.R
suppressMessages(library(Plivex))
set.seed(7)
tm <- function(f, reps) { ts <- replicate(5, { set.seed(1); system.time(for (i in seq_len(reps)) f())[["elapsed"]] }); median(ts) / reps }
rows <- NULL
for (i in 1:60) {
  K <- sample(c(3:10, 20, 50, 100), 1); n <- sample(c(10, 30, 100, 300, 1000), 1)
  p <- rgamma(K, 1); p <- p / sum(p)
  x <- as.integer(rmultinom(1, n, p))
  for (ns in c(100, 1000, 1e4)) {
    reps <- if (ns >= 1e4) 5 else 40
    a <- tm(function() multinom_test(x, p, n_sim = ns), reps)
    m <- tm(function() multinom_test(x, p, n_sim = ns, method = "mc"), reps)
    set.seed(1); r <- multinom_test(x, p, n_sim = ns)
    rows <- rbind(rows, data.frame(K = K, n = n, n_sim = ns, by = r$computed.by, pv = signif(r$p.value, 3), auto_ms = 1e3 * a, mc_ms = 1e3 * m, ratio = a / m))
  }
}
print(rows[order(-rows$ratio), ][1:15, ], digits = 3)
print(tapply(rows$ratio, rows$n_sim, quantile, c(0.5, 0.9, 1)))
