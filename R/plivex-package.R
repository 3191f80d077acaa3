#' @keywords internal
#' @useDynLib Plivex
"_PACKAGE"
