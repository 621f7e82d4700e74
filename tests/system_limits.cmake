# Per-test labels and limits of test_system, read by CTest after the tests are discovered. The
# slow ones carry a cost near their seconds, so that a run without timings of an earlier one (a
# fresh clone) starts them first instead of ending on them.
# A million messages to two listening processes: about half a minute under AddressSanitizer and
# two under ThreadSanitizer on an idle machine, several times that on a loaded one.
set_tests_properties(MainRoad.AMillionSequencedMessagesReachTwoListenersOnceAndInOrder
                     PROPERTIES TIMEOUT 900 COST 100)
# "slow": tests that wait for long protocol timers (the reliability time, the blackout, repair
# under loss); CI runs them like every other test.
set_tests_properties(MultiHost.LossAndBlackoutOptionsDropReceivedPackets
                     MultiHost.EveryMessageArrivesOnceInOrderAlsoWithLoss
                     MultiHostPtp.RepliesCrossBetweenDaemonsAlsoUnderLoss
                     MultiHostPtp.SilentPeersAndMissingNumbersAreGivenUpAndReported
                     MultiHostRxc.HeavyLossIsShedAndSuppressedAndServiceResumesAfterIt
                     MultiHostVc.DataInOrderBothWaysAlsoUnderLossThenAnOrderlyEnd
                     PROPERTIES LABELS "system;slow" TIMEOUT 600 COST 100)
# "realtime": a silent circuit timed out (80 to 110 s) and a host's 300 s at the real times; twins
# (MultiHostVc.ASilentPeerHostTimesTheCircuitOut, HostStatusHosts.KilledDaemonIsToldGoneAfter-
# ItsScaledSilence) run the same code on a shortened clock, and only they run under TSan.
set_tests_properties(MultiHostVcSlow.ASilentPeerHostTimesTheCircuitOut
                     PROPERTIES LABELS "system;slow;realtime" TIMEOUT 600 COST 100)
# Three pairs of daemons in turn, each with a stream (and requests) through a socket broken and
# made again: about a minute under AddressSanitizer on a loaded machine.
set_tests_properties(MultiHostRecovery.ABrokenSocketIsMadeAgainAndTheStreamGoesOn
                     PROPERTIES LABELS "system;slow" TIMEOUT 600 COST 100)
# A killed daemon is told gone after 300 seconds of silence: the silence itself is the test.
set_tests_properties(HostStatusHostsSlow.KilledDaemonIsToldGoneAfterThreeHundredSilentSeconds
                     PROPERTIES LABELS "system;slow;realtime" TIMEOUT 600 COST 400)
# A hostile host's floods and forged packets against two daemons, and a stream through an
# interface taken down and up: each measures or times a whole segment of three namespaces, and
# runs alone so that the rest of the suite's load does not decide its outcome.
set_tests_properties(MultiHostHostile.AForgedNumberFromAnotherHostEndsNoStream
                     MultiHostHostile.AFloodOfNewSendersKeepsAReceiverBounded
                     MultiHostRecovery.DeliveryResumesAfterTheInterfaceWentDownAndUp
                     PROPERTIES RUN_SERIAL TRUE TIMEOUT 600 COST 100)
