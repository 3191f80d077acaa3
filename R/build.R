# What build of the package this is, so that a worker running another one
# is refused before it computes anything (see run_job()). The version alone
# does not tell two commits apart, and the install time tells apart two
# installs of the same sources, so the build is a digest of the sources:
# this code runs once, at install, in the package's source directory.
.build_id <- local({
  desc <- "DESCRIPTION"
  ours <- file.exists(desc) &&
    identical(unname(read.dcf(desc, "Package")[1L, 1L]), "Plivex")
  files <- if (ours) {
    # Not DESCRIPTION: R CMD build stamps it with the time.
    c(list.files("R", "[.][Rr]$", full.names = TRUE),
      list.files("src", "([.](cpp|h|c)|^Makevars.*)$", full.names = TRUE))
  }
  if (!length(files)) {
    NA_character_
  } else {
    # Line ends aside, so that a checkout with CRLF ends is the same build.
    text <- unlist(lapply(sort(files), function(f) {
      c(f, sub("\r$", "", readLines(f, warn = FALSE)))
    }))
    tmp <- tempfile()
    writeLines(text, tmp)
    id <- unname(tools::md5sum(tmp))
    unlink(tmp)
    substr(id, 1L, 12L)
  }
})

# The version and build of the package in this session.
build_info <- function() {
  list(version = format(utils::packageVersion("Plivex")), id = .build_id)
}
