# Per-test labels and limits of test_system, read by CTest after the tests are discovered.
# "slow": tests that wait for long protocol timers (the reliability time, the blackout, repair
# under loss); CI runs them like every other test.
set_tests_properties(MultiHost.LossAndBlackoutOptionsDropReceivedPackets
                     MultiHost.EveryMessageArrivesOnceInOrderAlsoWithLoss
                     PROPERTIES LABELS "system;slow" TIMEOUT 600)
