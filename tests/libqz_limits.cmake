# Per-test limits of test_libqz, read by CTest after the tests are discovered.
set_tests_properties(RecFileCrash.KilledWriterLosesNothingThatReturned PROPERTIES TIMEOUT 900)
