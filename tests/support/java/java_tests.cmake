# What the Java driver tests of both native layers (tests/javanew/, tests/java/) share: the
# drivers' helper classes (javatest/), the runner, and what a sanitized build preloads.
#
# Each driver runs in a VM of its own under -Xcheck:jni through run_java.sh, which also fails
# on the VM's JNI warnings, gives the driver a temporary folder of its own ({tmp}) and removes
# it, and ends what the VM left running, also when the VM crashed. A sanitized library must be loaded first in the process: the VM
# gets the sanitizer runtime preloaded (ZINQ_JAVA_PRELOAD).
set(ZINQ_JAVA_TEST_SUPPORT ${CMAKE_CURRENT_LIST_DIR})
set(ZINQ_JAVA_RUN ${CMAKE_CURRENT_LIST_DIR}/run_java.sh)
file(GLOB ZINQ_JAVA_TEST_HELPERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/javatest/*.java)
get_filename_component(ZINQ_JDK_BIN ${ZINQ_JAVA} DIRECTORY)

set(ZINQ_JAVA_TEST_ENV "")
if(ZINQ_SANITIZE STREQUAL "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The VM handles its own SIGSEGV (null checks, safepoints). Leaks are looked for at the VM's
  # end, less what the VM and the JDK allocate for their own life (lsan.supp). The sanitizer
  # does not follow __tls_get_addr: the dynamic TLS it records for the VM's threads is garbage
  # at the search, which then ends in a crash of its own.
  set(ZINQ_JAVA_ASAN_OPTIONS
      "handle_segv=0:detect_leaks=1:allow_user_segv_handler=1:intercept_tls_get_addr=0")
  set(ZINQ_JAVA_LSAN_OPTIONS "suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0")
  list(APPEND ZINQ_JAVA_TEST_ENV "ZINQ_JAVA_PRELOAD=${sanitizer_runtime}"
       "ASAN_OPTIONS=${ZINQ_JAVA_ASAN_OPTIONS}" "LSAN_OPTIONS=${ZINQ_JAVA_LSAN_OPTIONS}")
elseif(ZINQ_SANITIZE STREQUAL "thread")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZINQ_JAVA_TSAN_OPTIONS "suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp:handle_segv=0")
  list(APPEND ZINQ_JAVA_TEST_ENV "ZINQ_JAVA_PRELOAD=${sanitizer_runtime}"
       "TSAN_OPTIONS=${ZINQ_JAVA_TSAN_OPTIONS}")
endif()
# The properties of the C++ test programs that embed a VM: the same options, the runtime linked
# in. One value per property, as gtest_discover_tests passes them on.
set(ZINQ_JAVA_CXX_TEST_PROPERTIES)
if(ZINQ_SANITIZE STREQUAL "address")
  set(ZINQ_JAVA_CXX_TEST_PROPERTIES ENVIRONMENT "ASAN_OPTIONS=${ZINQ_JAVA_ASAN_OPTIONS}"
      ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:${ZINQ_JAVA_LSAN_OPTIONS}")
elseif(ZINQ_SANITIZE STREQUAL "thread")
  set(ZINQ_JAVA_CXX_TEST_PROPERTIES ENVIRONMENT "TSAN_OPTIONS=${ZINQ_JAVA_TSAN_OPTIONS}")
endif()

# zinq_java_driver_classes(STAMP OUTDIR CLASSPATH DEPENDS SOURCES...): compiles the drivers and
# the helper classes into OUTDIR against CLASSPATH (a layer's declaration classes); STAMP is
# touched when they are built, after DEPENDS (the declarations' stamp).
function(zinq_java_driver_classes stamp outdir classpath depends)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${outdir}
    COMMAND ${ZINQ_JDK_BIN}/javac -Xlint:all -Werror -cp ${classpath} -d ${outdir}
            ${ARGN} ${ZINQ_JAVA_TEST_HELPERS}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${ARGN} ${ZINQ_JAVA_TEST_HELPERS} ${depends}
    COMMENT "Compiling the Java drivers in ${outdir}")
endfunction()

# zinq_java_test(NAME MAIN [NATIVE library] [CLASSPATH path] [TIMEOUT s] [ENV vars...]
#                [ARGS args...] [JVM options...] [WRAP command...]): the CTest test
# <ZINQ_JAVA_TEST_PREFIX>.NAME, labelled ZINQ_JAVA_TEST_LABEL, runs the driver class
# <ZINQ_JAVA_TEST_PACKAGE>.MAIN with the natives of NATIVE (a library in ZINQ_JAVA_TEST_LIBDIR;
# ZINQ_JAVA_TEST_NATIVE unless said) and the built daemons, on the class path CLASSPATH
# (ZINQ_JAVA_TEST_DECLARATIONS unless said) and ZINQ_JAVA_TEST_DRIVERS. WRAP runs the VM under a
# command (a time limit). The ZINQ_JAVA_TEST_* variables are set by the test folder.
function(zinq_java_test name main)
  cmake_parse_arguments(T "" "NATIVE;CLASSPATH;TIMEOUT" "ENV;ARGS;JVM;WRAP" ${ARGN})
  if(NOT T_CLASSPATH)
    set(T_CLASSPATH ${ZINQ_JAVA_TEST_DECLARATIONS})
  endif()
  if(NOT T_NATIVE)
    set(T_NATIVE ${ZINQ_JAVA_TEST_NATIVE})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  set(test ${ZINQ_JAVA_TEST_PREFIX}.${name})
  add_test(NAME ${test}
           COMMAND ${ZINQ_JAVA_RUN} ${T_WRAP} ${ZINQ_JAVA} -Xcheck:jni
                   -Djava.library.path=${ZINQ_JAVA_TEST_LIBDIR} -Djava.io.tmpdir={tmp}
                   -XX:ErrorFile={tmp}/hs_err_pid%p.log
                   -Dzinq.native=${T_NATIVE} -Dzinq.qzd.dir=$<TARGET_FILE_DIR:qzd>
                   -Dzinq.storetool=$<TARGET_FILE:qzsd_store_tool>
                   ${T_JVM} -cp ${T_CLASSPATH}:${ZINQ_JAVA_TEST_DRIVERS}
                   ${ZINQ_JAVA_TEST_PACKAGE}.${main} ${T_ARGS})
  set_tests_properties(${test} PROPERTIES LABELS ${ZINQ_JAVA_TEST_LABEL} TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "${ZINQ_JAVA_TEST_ENV};${T_ENV}")
endfunction()
