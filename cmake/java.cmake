# What both generations of Java natives (javanew/, java/) share: the JDK they are built with,
# their declaration classes compiled with `javac -h`, and the shape of a native library.
#
# JDK 17, found without JAVA_HOME: the Debian package's folder unless ZINQ_JDK17_HOME names
# another; its javac must say 17 (another JDK on the machine is never taken). Sets
# ZINQ_JDK17_FOUND, ZINQ_JAVAC, ZINQ_JAVA, ZINQ_JNI_INCLUDE and ZINQ_LIBJVM (the VM a C++ test
# embeds).
set(ZINQ_JDK17_HOME "/usr/lib/jvm/java-17-openjdk-amd64" CACHE PATH "JDK 17 for the Java natives")
find_program(ZINQ_JAVAC javac PATHS ${ZINQ_JDK17_HOME}/bin NO_DEFAULT_PATH)
find_program(ZINQ_JAVA java PATHS ${ZINQ_JDK17_HOME}/bin NO_DEFAULT_PATH)
find_path(ZINQ_JNI_INCLUDE jni.h PATHS ${ZINQ_JDK17_HOME}/include NO_DEFAULT_PATH)
find_library(ZINQ_LIBJVM jvm PATHS ${ZINQ_JDK17_HOME}/lib/server NO_DEFAULT_PATH)
set(ZINQ_JDK17_FOUND FALSE)
if(ZINQ_JAVAC)
  execute_process(COMMAND ${ZINQ_JAVAC} -version OUTPUT_VARIABLE javac_version
                  ERROR_VARIABLE javac_version OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(ZINQ_JAVAC AND ZINQ_JAVA AND ZINQ_JNI_INCLUDE AND ZINQ_LIBJVM AND javac_version MATCHES "^javac 17\\.")
  set(ZINQ_JDK17_FOUND TRUE)
else()
  message(STATUS "JDK 17 not found in ${ZINQ_JDK17_HOME} (scripts/install-deps.sh installs it): "
                 "the Java natives are not built")
endif()

# zinq_java_declarations(TARGET PREFIX SOURCE_DIR): compiles the declaration classes of
# com.quillix.zinq found in SOURCE_DIR/com/quillix/zinq/ and makes their JNI headers; TARGET
# builds them. Sets, here and in the caller's parent scope, PREFIX_CLASSES (the class folder),
# PREFIX_HEADERS_DIR (the headers) and PREFIX_STAMP (a file newer than both).
function(zinq_java_declarations target prefix source_dir)
  file(GLOB sources CONFIGURE_DEPENDS ${source_dir}/com/quillix/zinq/*.java)
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/classes)
  set(headers_dir ${CMAKE_CURRENT_BINARY_DIR}/jni)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/classes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${classes} ${headers_dir}
    COMMAND ${ZINQ_JAVAC} -Xlint:all -Werror -h ${headers_dir} -d ${classes} ${sources}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources}
    COMMENT "Compiling the declaration classes of ${target} and their JNI headers")
  add_custom_target(${target} DEPENDS ${stamp})
  foreach(scope "" PARENT_SCOPE)
    set(${prefix}_CLASSES ${classes} ${scope})
    set(${prefix}_HEADERS_DIR ${headers_dir} ${scope})
    set(${prefix}_STAMP ${stamp} ${scope})
  endforeach()
endfunction()

# zinq_jni_objects(TARGET DECLARATIONS HEADERS_DIR SOURCES...): the natives of one layer
# compiled once, against the JNI headers that the target DECLARATIONS makes in HEADERS_DIR.
# Without C++ exceptions: no exception can cross into the VM (the generated declarations carry
# no noexcept for the definitions to add).
function(zinq_jni_objects target declarations headers_dir)
  add_library(${target} OBJECT ${ARGN})
  add_dependencies(${target} ${declarations})
  target_include_directories(${target} PUBLIC ${ZINQ_JNI_INCLUDE} ${ZINQ_JNI_INCLUDE}/linux
                             ${headers_dir})
  target_compile_options(${target} PRIVATE -fno-exceptions -fvisibility=hidden)
  set_target_properties(${target} PROPERTIES ZINQ_JNI_DECLARATIONS ${declarations}
                        ZINQ_JNI_HEADERS_DIR ${headers_dir})
endfunction()

# zinq_jni_library(NAME OBJECTS [SOURCES...]): a native library for a Java VM from the OBJECTS
# (made by zinq_jni_objects) and the extra sources, compiled as they are; exports only its
# Java_com_quillix_zinq_* natives (jni.map: no load hook), links libzinq, and is installed in
# <prefix>/lib/zinq/, where its RUNPATH finds the libraries one folder up.
set(ZINQ_JNI_MAP ${CMAKE_CURRENT_LIST_DIR}/jni.map)
function(zinq_jni_library name objects)
  set(map ${ZINQ_JNI_MAP})
  get_target_property(declarations ${objects} ZINQ_JNI_DECLARATIONS)
  get_target_property(headers_dir ${objects} ZINQ_JNI_HEADERS_DIR)
  add_library(${name} SHARED $<TARGET_OBJECTS:${objects}> ${ARGN})
  add_dependencies(${name} ${declarations})
  target_include_directories(${name} PRIVATE ${ZINQ_JNI_INCLUDE} ${ZINQ_JNI_INCLUDE}/linux
                             ${headers_dir})
  target_compile_options(${name} PRIVATE -fno-exceptions -fvisibility=hidden)
  target_link_libraries(${name} PRIVATE zinq Threads::Threads)
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined
                      -Wl,--enable-new-dtags)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${map} INSTALL_RPATH "$ORIGIN/..")
endfunction()

# zinq_jni_addon_versions(NOT_BUILT_VAR SOURCE NATIVES names... LIBRARIES targets...): the natives
# that tell the add-on libraries' versions (SOURCE) join the LIBRARIES, linked to the
# fault-tolerance and certified-messaging libraries whose versions they tell, once both are
# built; the distributed-queue library joins the link when it is built too. Until then
# NOT_BUILT_VAR names the natives missing from the exports (for the export tests), else it is
# empty.
function(zinq_jni_addon_versions not_built_var source)
  cmake_parse_arguments(A "" "" "NATIVES;LIBRARIES" ${ARGN})
  if(TARGET zinqft AND TARGET zinqcm)
    foreach(lib ${A_LIBRARIES})
      target_sources(${lib} PRIVATE ${source})
      target_link_libraries(${lib} PRIVATE zinqft zinqcm)
      if(TARGET zinqcmq)
        target_link_libraries(${lib} PRIVATE zinqcmq)
      endif()
    endforeach()
    set(${not_built_var} "" PARENT_SCOPE)
  else()
    set(${not_built_var} ${A_NATIVES} PARENT_SCOPE)
  endif()
endfunction()

# zinq_jni_addon_natives(CLASSES_VAR OBJECTS DECLARATIONS HEADERS_DIR CLASSES names...
#                        SOURCES files... LIBRARIES targets...): the natives of certified
# messaging, the distributed queue and fault tolerance (SOURCES, compiled once as OBJECTS against
# the JNI headers of DECLARATIONS) join the LIBRARIES once the three add-on libraries they call
# are built (zinq_jni_addon_versions links them). Until then CLASSES_VAR names their declaration
# classes, missing from the exports (for the export tests), else it is empty.
function(zinq_jni_addon_natives classes_var objects declarations headers_dir)
  cmake_parse_arguments(A "" "" "CLASSES;SOURCES;LIBRARIES" ${ARGN})
  if(TARGET zinqft AND TARGET zinqcm AND TARGET zinqcmq)
    zinq_jni_objects(${objects} ${declarations} ${headers_dir} ${A_SOURCES})
    foreach(lib ${A_LIBRARIES})
      target_sources(${lib} PRIVATE $<TARGET_OBJECTS:${objects}>)
    endforeach()
    set(${classes_var} "" PARENT_SCOPE)
  else()
    set(${classes_var} ${A_CLASSES} PARENT_SCOPE)
  endif()
endfunction()
