# Per-test labels and limits of test_qzd, read by CTest after the tests are discovered.
# "slow": a router's liveness check gives a silent neighbor up after about 70 s.
set_tests_properties(Neighbors.ANeighborSilentForSeventySecondsIsTakenDown
                     PROPERTIES LABELS "qzd;slow" TIMEOUT 300)
# "slow": a minute of steady traffic through two routing daemons; CI runs it like any other.
set_tests_properties(LocalNetworks.ASteadyTenThousandMessagesPerSecondForAMinuteArriveOnceInOrder
                     PROPERTIES LABELS "qzd;slow" TIMEOUT 600)
