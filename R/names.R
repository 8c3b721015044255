# Vectors given per component, matched by name. A named vector is matched
# to the component names: every name must be a component, none twice; an
# unnamed vector is taken by position. With `partial = TRUE` (bounds) a
# named vector may name only some components, the others taking `fill`.
# Returns the values in component order, without names, for the checks
# that follow; anything that is not a named vector is returned as it is.
by_component <- function(v, comp, arg, partial = FALSE, fill = NA_real_) {
  nm <- names(v)
  if (is.null(nm) || !is.numeric(v) || is.object(v) || !is.null(dim(v))) return(v)
  if (anyNA(nm) || any(nm == ""))
    stop_arg(arg, sprintf(paste0("has names, but entry %d has none: name every ",
                                 "entry by its component, or none"),
                          which(is.na(nm) | nm == "")[1]))
  k <- match(nm, comp)
  if (anyNA(k))
    stop_arg(arg, sprintf("names \"%s\", which is not a component (the components are %s)",
                          nm[is.na(k)][1], paste0("\"", comp, "\"", collapse = ", ")))
  if (anyDuplicated(nm))
    stop_arg(arg, sprintf("names component \"%s\" twice", nm[anyDuplicated(nm)]))
  if (!partial && length(k) != length(comp))
    stop_arg(arg, sprintf("names %d of the %d components: it misses \"%s\"",
                          length(k), length(comp), comp[-k][1]))
  out <- rep(as.double(fill), length(comp))
  out[k] <- as.double(v)
  out
}
