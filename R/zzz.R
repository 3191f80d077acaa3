# The data pronoun of ggplot2's aes() in the autoplot() methods.
utils::globalVariables(".data")

# See default_settings().
.default_settings <- local({
  f <- formals(multinom_test)
  check_settings("auto", "prob", f$n_sim, eval(f$stop_hits), eval(f$sampler),
                 f$rel_se, f$max_draws)
})
