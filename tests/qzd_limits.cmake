# Per-test labels and limits of test_qzd, read by CTest after the tests are discovered. The
# slow ones carry a cost near their seconds, so that a run without timings of an earlier one (a fresh clone)
# starts them first instead of ending on them.
# "slow": a router's liveness check gives a silent neighbor up after about 70 s.
# "realtime": the same check runs at a tenth of the times beside it (the TSan run takes only that
# one, tests/CMakeLists.txt).
set_tests_properties(Neighbors.ANeighborSilentForSeventySecondsIsTakenDownButNotTheLocalNetwork
                     PROPERTIES LABELS "qzd;slow;realtime" TIMEOUT 300 COST 100)
# "slow": a minute of steady traffic through two routing daemons at the real times (the same
# stream runs for eight seconds at a tenth of them beside it, under both sanitizers). Under
# AddressSanitizer on two busy cores the routers lag the rate and drain the backlog for several
# minutes after the publisher is done, on a more loaded machine for more than 800 s. "soak": it
# costs some 200 s of a core, more than any other test, where its twin costs 20; `ctest -LE
# soak` leaves it to its twin.
set_tests_properties(LocalNetworks.ASteadyTenThousandMessagesPerSecondForAMinuteArriveOnceInOrder
                     PROPERTIES LABELS "qzd;slow;realtime;soak" TIMEOUT 1500 COST 400)
# "slow": border routers' hellos and DR check at their real times (20 to 34 s, 15 s, 37 s); the
# same exchange runs at a fifth of them beside it.
set_tests_properties(BorderScripted.HellosAndTheDrCheckKeepTheirRealTimes
                     PROPERTIES LABELS "qzd;slow;realtime" TIMEOUT 300 COST 60)
# "slow": a border router alone becomes DR, then a second one joins and is told its slot: three
# DR-check timers in a row at 0.4 of their real 37 s, a scale that keeps the real margin between
# finding a peer and the first check.
set_tests_properties(BorderZone.ALoneBorderRouterIsDrAndALaterOneFindsItAndTakesItsZoneName
                     PROPERTIES LABELS "qzd;slow" TIMEOUT 300 COST 80)
# "slow": five topologies of five routing daemons in a row, each settling its border routers'
# sweeps twice (border timers at 0.4) before its traffic.
set_tests_properties(BorderCross.TheRulesDecideWhatCrossesEachBorderOnceAndInOrder
                     PROPERTIES LABELS "qzd;slow" TIMEOUT 900 COST 300)
# A border router killed and restarted with its store, each step waiting for the border timers
# (at a tenth): some 50 s under ThreadSanitizer where cores are to spare, four to six times that
# on two cores with four tests a core.
set_tests_properties(BorderCross.TwoBorderRoutersCarryEachMessageOnceAndTheOtherTakesOverWhenTheImporterDies
                     PROPERTIES TIMEOUT 600)
