# Per-test labels and limits of test_qzd, read by CTest after the tests are discovered.
# "slow": a minute of steady traffic through two routing daemons; CI runs it like any other.
set_tests_properties(LocalNetworks.ASteadyTenThousandMessagesPerSecondForAMinuteArriveOnceInOrder
                     PROPERTIES LABELS "qzd;slow" TIMEOUT 600)
