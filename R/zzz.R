# The data pronoun of ggplot2's aes() in the autoplot() methods.
utils::globalVariables(".data")

# See default_settings().
.default_settings <- local({
  f <- formals(multinom_test)
  check_settings("auto", "prob", f$n_sim, eval(f$stop_hits), eval(f$sampler),
                 f$rel_se, f$max_draws)
})

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("ggplot2")) register_autoplot()
  setHook(packageEvent("ggplot2", "onLoad"), register_autoplot)
  if (isNamespaceLoaded("generics")) register_broom()
  setHook(packageEvent("generics", "onLoad"), register_broom)
}
