# Builds data/strategies.rda: 40 periods of returns of three strategies, a
# synthetic but plausible table (rounded to 0.1%), made with a fixed seed.
set.seed(20261222)
n <- 40
common <- rnorm(n)
trend <- 0.006 + 0.07 * (0.3 * common + sqrt(1 - 0.09) * rnorm(n))
carry <- 0.008 + 0.03 * rnorm(n) - 0.09 * (runif(n) < 0.06)
value <- 0.002 + 0.05 * (-0.4 * common + sqrt(1 - 0.16) * rnorm(n))
strategies <- data.frame(trend = round(trend, 3), carry = round(carry, 3),
                         value = round(value, 3))
save(strategies, file = "data/strategies.rda", compress = "xz", version = 2)
