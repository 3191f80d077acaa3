# Shared by the benchmark scripts: what the machine is, and how a script's
# section of bench/results.md is kept.

cpu_name <- function() {
  tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
    trimws(sub(".*:", "", l))
  }, error = function(e) "unknown", warning = function(e) "unknown")
}

# Writes `lines`, whose first line is a "# " heading, into bench/results.md:
# in place of the section under the same heading, or at the end.
write_section <- function(lines, path = file.path("bench", "results.md")) {
  old <- if (file.exists(path)) readLines(path) else character(0)
  start <- match(lines[1], old)
  if (is.na(start)) {
    while (length(old) && old[length(old)] == "") old <- old[-length(old)]
    new <- c(old, if (length(old)) "", lines)
  } else {
    nxt <- grep("^# ", old)
    nxt <- nxt[nxt > start]
    end <- if (length(nxt)) nxt[1] - 1L else length(old)
    new <- append(old[-(start:end)], c(lines, if (end < length(old)) ""),
                  after = start - 1L)
  }
  writeLines(new, path)
}
