# Which R files call functions defined in other R files, and whether those
# calls go round in a circle.
#
#   Rscript tools/r-file-graph.R [dir]     (dir defaults to R)
#
# Prints one line per edge, "from.R -> to.R: f, g" (the functions of to.R
# that from.R calls or passes by name), then every group of files that
# reach each other (a circle), or "no circles". Exits 1 when there is one.

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "R"
files <- sort(list.files(dir, pattern = "[.][Rr]$", full.names = TRUE))
short <- basename(files)

# Names assigned anywhere inside the file's functions (locals).
local_names <- function(exprs) {
  out <- character()
  walk <- function(e) {
    if (is.call(e)) {
      if ((identical(e[[1]], as.name("<-")) || identical(e[[1]], as.name("="))) &&
          is.name(e[[2]])) out <<- c(out, as.character(e[[2]]))
      for (a in as.list(e)[-1]) if (!missing(a)) walk(a)
    } else if (is.function(e) || is.pairlist(e)) for (a in as.list(e)) if (!missing(a)) walk(a)
  }
  for (e in exprs) if (is.call(e) && is.call(e[[3]])) walk(e[[3]])
  unique(out)
}

parsed <- lapply(files, function(f) {
  pd <- utils::getParseData(parse(f, keep.source = TRUE))
  exprs <- parse(f, keep.source = FALSE)
  # Top-level definitions: `name <- function` (or `name<-` replacement
  # functions written with backticks).
  defs <- character()
  for (e in exprs)
    if (is.call(e) && (identical(e[[1]], as.name("<-")) || identical(e[[1]], as.name("="))) &&
        is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function")))
      defs <- c(defs, as.character(e[[2]]))
  # Calls, and names passed as values (lapply(x, f)) unless the file
  # binds that name itself (a local variable or an argument).
  calls <- pd$text[pd$token == "SYMBOL_FUNCTION_CALL"]
  bound <- c(pd$text[pd$token == "SYMBOL_FORMALS"],
             local_names(exprs))
  term <- pd[pd$terminal, ]
  term <- term[order(term$line1, term$col1), ]
  after <- c("", head(term$token, -1))
  values <- setdiff(term$text[term$token == "SYMBOL" & !after %in% c("'$'", "'@'")], bound)
  used <- sub("^`(.*)`$", "\\1", unique(c(calls, values)))
  # `kolv_prob(x) <- v` calls the replacement function `kolv_prob<-`.
  src <- readLines(f)
  repl <- unique(calls[vapply(calls, function(fn) any(grepl(
    sprintf("\\b%s\\([^)]*\\)\\s*<-", fn), src)), logical(1))])
  used <- c(used, paste0(repl, "<-"))
  list(defs = defs, used = used)
})
names(parsed) <- short

owner <- list()
for (s in short) for (d in parsed[[s]]$defs) owner[[d]] <- c(owner[[d]], s)

edges <- list()
for (s in short) {
  u <- intersect(parsed[[s]]$used, names(owner))
  for (fn in u) for (o in owner[[fn]]) if (o != s) {
    key <- paste(s, o, sep = "\t")
    edges[[key]] <- sort(unique(c(edges[[key]], fn)))
  }
}
keys <- sort(names(edges))
for (k in keys) {
  p <- strsplit(k, "\t")[[1]]
  cat(sprintf("%s -> %s: %s\n", p[1], p[2], paste(edges[[k]], collapse = ", ")))
}

# Strongly connected components (Tarjan), to find the circles.
adj <- setNames(vector("list", length(short)), short)
for (k in keys) {
  p <- strsplit(k, "\t")[[1]]
  adj[[p[1]]] <- c(adj[[p[1]]], p[2])
}
index <- integer(); low <- integer(); on <- character(); stack <- character()
counter <- 0L; groups <- list()
visit <- function(v) {
  counter <<- counter + 1L
  index[v] <<- counter; low[v] <<- counter
  stack <<- c(stack, v); on <<- c(on, v)
  for (w in adj[[v]]) {
    if (is.na(index[w])) {
      visit(w)
      low[v] <<- min(low[v], low[w])
    } else if (w %in% on) low[v] <<- min(low[v], index[w])
  }
  if (low[v] == index[v]) {
    g <- character()
    repeat {
      w <- stack[length(stack)]
      stack <<- stack[-length(stack)]; on <<- setdiff(on, w)
      g <- c(g, w)
      if (w == v) break
    }
    if (length(g) > 1) groups[[length(groups) + 1]] <<- sort(g)
  }
}
for (v in short) if (is.na(index[v])) visit(v)
cat(sprintf("%d edges between %d files\n", length(keys), length(short)))
if (length(groups)) {
  for (g in groups) cat("circle:", paste(g, collapse = ", "), "\n")
  quit(status = 1)
}
cat("no circles\n")
