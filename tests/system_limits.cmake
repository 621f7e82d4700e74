# Per-test labels and limits of test_system, read by CTest after the tests are discovered.
# A million messages to two listening processes: about half a minute under AddressSanitizer and
# two under ThreadSanitizer on an idle machine, several times that on a loaded one.
set_tests_properties(MainRoad.AMillionSequencedMessagesReachTwoListenersOnceAndInOrder
                     PROPERTIES TIMEOUT 900)
# "slow": tests that wait for long protocol timers (the reliability time, the blackout, repair
# under loss); CI runs them like every other test.
set_tests_properties(MultiHost.LossAndBlackoutOptionsDropReceivedPackets
                     MultiHost.EveryMessageArrivesOnceInOrderAlsoWithLoss
                     MultiHostPtp.RepliesCrossBetweenDaemonsAlsoUnderLoss
                     MultiHostPtp.SilentPeersAndMissingNumbersAreGivenUpAndReported
                     MultiHostRxc.HeavyLossIsShedAndSuppressedAndServiceResumesAfterIt
                     MultiHostVc.DataInOrderBothWaysAlsoUnderLossThenAnOrderlyEnd
                     MultiHostVcSlow.ASilentPeerHostTimesTheCircuitOut
                     PROPERTIES LABELS "system;slow" TIMEOUT 600)
# A killed daemon is told gone after 300 seconds of silence: the silence itself is the test.
set_tests_properties(HostStatusHostsSlow.KilledDaemonIsToldGoneAfterThreeHundredSilentSeconds
                     PROPERTIES LABELS "system;slow" TIMEOUT 600)
