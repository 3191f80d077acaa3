# The data pronoun of ggplot2's aes() in the autoplot() methods.
utils::globalVariables(".data")

# See default_settings().
.default_settings <- local({
  f <- formals(multinom_test)
  by_statistic <- function(method) {
    lapply(stats::setNames(nm = names(.statistics)), function(statistic) {
      check_settings(method, statistic, f$n_sim, eval(f$stop_hits),
                     eval(f$sampler), f$rel_se, f$max_draws)
    })
  }
  lapply(stats::setNames(nm = .methods), by_statistic)
})
