# What the Java driver tests of both native layers (tests/javanew/, tests/java/) share: the
# drivers' helper classes (javatest/), the runner, and what a sanitized build preloads.
#
# Each driver runs in a VM of its own under -Xcheck:jni through run_java.sh, which also fails
# on the VM's JNI warnings. A sanitized library must be loaded first in the process: the VM
# gets the sanitizer runtime preloaded (ZINQ_JAVA_PRELOAD).
set(ZINQ_JAVA_TEST_SUPPORT ${CMAKE_CURRENT_LIST_DIR})
set(ZINQ_JAVA_RUN ${CMAKE_CURRENT_LIST_DIR}/run_java.sh)
file(GLOB ZINQ_JAVA_TEST_HELPERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/javatest/*.java)
get_filename_component(ZINQ_JDK_BIN ${ZINQ_JAVA} DIRECTORY)

set(ZINQ_JAVA_TEST_ENV "")
if(ZINQ_SANITIZE STREQUAL "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The VM handles its own SIGSEGV (null checks, safepoints); what it allocates for its whole
  # life is no leak of ours.
  set(ZINQ_JAVA_ASAN_OPTIONS "handle_segv=0:detect_leaks=0:allow_user_segv_handler=1")
  list(APPEND ZINQ_JAVA_TEST_ENV "ZINQ_JAVA_PRELOAD=${sanitizer_runtime}"
       "ASAN_OPTIONS=${ZINQ_JAVA_ASAN_OPTIONS}")
elseif(ZINQ_SANITIZE STREQUAL "thread")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZINQ_JAVA_TSAN_OPTIONS "suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp:handle_segv=0")
  list(APPEND ZINQ_JAVA_TEST_ENV "ZINQ_JAVA_PRELOAD=${sanitizer_runtime}"
       "TSAN_OPTIONS=${ZINQ_JAVA_TSAN_OPTIONS}")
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

# zinq_java_test(TEST MAIN NATIVE LIBDIR CLASSPATH LABEL [TIMEOUT s] [ENV vars...] [ARGS args...]
#                [JVM options...] [WRAP command...]): the driver class MAIN with the natives of
# NATIVE (a library name in LIBDIR, -Dzinq.native) and the built daemons (-Dzinq.qzd.dir); WRAP
# runs the VM under a command (a time limit).
function(zinq_java_test test main native libdir classpath label)
  cmake_parse_arguments(T "" "TIMEOUT" "ENV;ARGS;JVM;WRAP" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  add_test(NAME ${test}
           COMMAND ${ZINQ_JAVA_RUN} ${T_WRAP} ${ZINQ_JAVA} -Xcheck:jni -Djava.library.path=${libdir}
                   -Djava.io.tmpdir=/tmp -Dzinq.native=${native}
                   -Dzinq.qzd.dir=$<TARGET_FILE_DIR:qzd> -Dzinq.storetool=$<TARGET_FILE:qzsd_store_tool>
                   ${T_JVM} -cp ${classpath} ${main} ${T_ARGS})
  set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "${ZINQ_JAVA_TEST_ENV};${T_ENV}")
endfunction()
