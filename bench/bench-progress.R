# The cost of progress reporting on a short interactive run: a Monte Carlo
# test of about 0.3 s, with progress on and off. Run it as an interactive
# session would, from the repository root with the package installed:
#
#   R --interactive --no-save < bench/bench-progress.R
library(Plivex)
stopifnot(interactive())
p <- 1:10 / 55
x <- c(2, 4, 5, 6, 9, 10, 12, 14, 17, 21)
run <- function(progress) {
  system.time(multinom_test(x, p, method = "mc", n_sim = 4e5,
                            progress = progress))[["elapsed"]]
}
run(TRUE); run(FALSE)
times <- replicate(7, c(on = run(TRUE), off = run(FALSE)))
med <- apply(times, 1, median)
cat(sprintf("progress on %.3f s, off %.3f s, ratio %.3f\n", med[["on"]],
            med[["off"]], med[["on"]] / med[["off"]]))
