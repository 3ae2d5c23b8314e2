# A soak, apart from the suites (tools/soak_nesting runs it, many at once):
# two long interrupt storms over nested scopes (storm.R). test_nesting.R
# runs a short one.
source("helpers.R")
source("storm.R", local = TRUE)

expect_storm_held(interrupt_storm(150L), min_hits = 10L)
