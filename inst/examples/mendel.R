# Mendel's dihybrid cross (1866): 556 F2 peas classified by seed shape and
# colour, against the 9:3:3:1 ratio his theory predicts.
library(Plivex)

peas <- c(round_yellow = 315, round_green = 108,
          wrinkled_yellow = 101, wrinkled_green = 32)
ratio <- c(9, 3, 3, 1) / 16

# The exact p-value, then a Monte Carlo estimate of it.
print(multinom_test(peas, ratio))
set.seed(1866)
res <- multinom_test(peas, ratio, method = "mc", n_sim = 1e5)
print(res)
cat("Monte Carlo standard error:", format(res$std.err, digits = 3), "\n\n")

# For comparison, R's chi-squared test with a simulated p-value.
print(chisq.test(peas, p = ratio, simulate.p.value = TRUE, B = 1e4))
