# The data pronoun of ggplot2's aes() in the autoplot() methods.
utils::globalVariables(".data")

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("ggplot2")) register_autoplot()
  setHook(packageEvent("ggplot2", "onLoad"), register_autoplot)
  if (isNamespaceLoaded("generics")) register_broom()
  setHook(packageEvent("generics", "onLoad"), register_broom)
}
