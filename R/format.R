# Numbers as the prints show them.

# A column of numbers as text with one precision for the whole column:
# the decimals format() gives it, but at most those of `digits` significant
# digits of its largest entry, the same for every entry, never in
# scientific notation. An entry that is not 0
# but rounds to 0 at those decimals shows as "<0.001" (or ">-0.001"), so
# that it is neither hidden nor blown up; 0 itself shows as 0 in the
# column's decimals. NA, NaN and Inf show as they are.
fixed_column <- function(v, digits, big.mark = "") {
  v <- as.vector(v, "double")
  fin <- is.finite(v)
  nz <- fin & v != 0
  top <- if (any(nz)) max(abs(v[nz])) else 1
  # decimals that keep `digits` significant digits of the largest entry,
  # read after rounding (0.9996 to 3 digits is 1.00, not 1.000)
  dec <- digits - 1 - floor(log10(top))
  if (dec >= 0 && floor(log10(signif(top, digits))) > floor(log10(top))) dec <- dec - 1
  dec <- if (any(nz)) min(15, max(0, dec)) else 0
  # no more decimals than format() would give the entries (0.50, not
  # 0.5000), but never so many that one tiny entry widens the column
  if (any(nz)) {
    plain <- format(v[nz], digits = digits, scientific = FALSE)[1]
    dec <- min(dec, if (grepl(".", plain, fixed = TRUE)) nchar(sub(".*[.]", "", plain)) else 0)
  }
  # a column of whole numbers (steps, horizons, counts) has no decimals
  if (all(v[fin] == round(v[fin]))) dec <- 0
  out <- rep("", length(v))
  out[fin] <- formatC(v[fin], format = "f", digits = dec, big.mark = big.mark)
  out[!fin] <- as.character(v[!fin])
  unit <- 10^-dec
  tiny <- nz & abs(v) < unit / 2
  if (any(tiny)) {
    u <- formatC(unit, format = "f", digits = dec)
    out[tiny] <- ifelse(v[tiny] > 0, paste0("<", u), paste0(">-", u))
  }
  # "-0.000" for a negative entry that rounds to zero reads as a sign error
  out[fin & !tiny] <- sub("^-(0[.]?0*)$", "\\1", out[fin & !tiny])
  out
}

# A data frame as text, each numeric column by fixed_column(), for the
# prints: one precision per column, never scientific. The columns `given`
# (the losses, scales the caller chose) show as the caller wrote them.
text_columns <- function(d, digits, big.mark = "", given = c("loss", "scale")) {
  for (nm in names(d))
    if (is.numeric(d[[nm]])) d[[nm]] <- if (nm %in% given)
      format(d[[nm]], scientific = FALSE, drop0trailing = TRUE) else
        fixed_column(d[[nm]], digits, big.mark)
  d
}
