# rv_bind_symbol(<dotted.module.path> <out-var>)
#   The name of the module's bind function: each part of the dotted path preceded by its
#   length (rv_bind_10redovurava5_qrte...), so that distinct paths never share a name.
function(rv_bind_symbol dotted out)
  string(REPLACE "." ";" parts ${dotted})
  set(sym rv_bind_)
  foreach(part ${parts})
    string(LENGTH ${part} len)
    string(APPEND sym ${len}${part})
  endforeach()
  set(${out} ${sym} PARENT_SCOPE)
endfunction()

# rv_deliverable(<dotted.module.path> [AT_LOAD] [UNITS <component>...])
#   Adds the deliverable's main unit src/<dotted/path>.cpp to the engine library and
#   builds the stub extension module <PKG_ROOT>/<dotted/path><suffix> (RV_EXT_SUFFIX, the
#   interpreter's extension suffix) whose init calls the
#   bind function that the main unit defines with RV_MODULE(m). A large deliverable lists
#   its component units, src/<dotted/path>/<component>.cpp, after UNITS. AT_LOAD: a
#   service module whose C++ interface other units call; it is loaded when the engine is
#   (see rv_write_load_list).
function(rv_deliverable dotted)
  cmake_parse_arguments(PARSE_ARGV 1 RV "AT_LOAD" "" "UNITS")
  if(RV_AT_LOAD)
    set_property(GLOBAL APPEND PROPERTY RV_LOAD_LIST ${dotted})
  endif()
  string(REPLACE "." "/" rel ${dotted})
  set(main ${CMAKE_SOURCE_DIR}/src/${rel}.cpp)
  rv_bind_symbol(${dotted} sym)
  target_sources(engine PRIVATE ${main})
  set_property(SOURCE ${main} TARGET_DIRECTORY engine APPEND PROPERTY COMPILE_DEFINITIONS RV_BIND_SYMBOL=${sym})
  foreach(unit ${RV_UNITS})
    target_sources(engine PRIVATE ${CMAKE_SOURCE_DIR}/src/${rel}/${unit}.cpp)
  endforeach()
  rv_stub_module(${dotted} ${PKG_ROOT})
endfunction()

# rv_stub_module(<dotted.module.path> <root> [source...])
#   An extension module at <root>/<dotted/path><suffix> that finds the engine library through a
#   relative RUNPATH. Without sources it is a generated stub that includes only Python.h
#   and calls rv_create_module with the module's bind function (cmake/stub.cpp.in). With
#   sources given, they are the module itself (test-only modules that must not live in the
#   engine library; pybind11 modules linked against the library).
function(rv_stub_module dotted root)
  string(REPLACE "." "/" rel ${dotted})
  string(REPLACE "." "_" target ${dotted})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(name ${rel} NAME)
  if(ARGN)
    pybind11_add_module(${target} MODULE NO_EXTRAS ${ARGN})
    set_property(GLOBAL APPEND PROPERTY RV_NATIVE_MODULE_LIST ${target})
  else()
    set(RV_STUB_NAME ${name})
    set(RV_STUB_DOTTED ${dotted})
    rv_bind_symbol(${dotted} RV_STUB_SYMBOL)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${rel}.cpp)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/stub.cpp.in ${stub} @ONLY)
    add_library(${target} MODULE ${stub})
  endif()
  file(RELATIVE_PATH to_lib ${root}/${dir} ${LIB_DIR})
  # Modules resolve what they use of the library when they load: a relink of the library
  # alone does not relink them.
  set_target_properties(${target} PROPERTIES
    LINK_DEPENDS_NO_SHARED ON
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ${RV_EXT_SUFFIX}
    LIBRARY_OUTPUT_DIRECTORY ${root}/${dir}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${to_lib}")
  target_link_libraries(${target} PRIVATE engine)
  # The module files the build makes, for the removal of those it no longer makes.
  set_property(GLOBAL APPEND PROPERTY RV_MODULE_FILE_LIST ${root}/${rel}${RV_EXT_SUFFIX})
  set_property(GLOBAL APPEND PROPERTY RV_MODULE_ROOT_LIST ${root})
  # Package markers for every directory from the root down to the module, unless the
  # source tree has its own __init__.py there (copied by the top-level list file).
  set(pkgrel "")
  string(REPLACE "/" ";" parts "${dir}")
  foreach(part ${parts})
    if(pkgrel)
      set(pkgrel ${pkgrel}/${part})
    else()
      set(pkgrel ${part})
    endif()
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${pkgrel}/__init__.py AND NOT EXISTS ${root}/${pkgrel}/__init__.py)
      file(WRITE ${root}/${pkgrel}/__init__.py "")
    endif()
  endforeach()
endfunction()

# rv_write_load_list(<file>)
#   Writes the AT_LOAD deliverables, in their order in Deliverables.cmake, as a list of C++
#   string literals that the engine library imports when it is first loaded. The file is
#   rewritten only when it changes.
function(rv_write_load_list file)
  get_property(list GLOBAL PROPERTY RV_LOAD_LIST)
  set(text "// Generated from cmake/Deliverables.cmake: the modules loaded with the engine.\n")
  foreach(dotted ${list})
    string(APPEND text "\"${dotted}\",\n")
  endforeach()
  file(WRITE ${file}.tmp "${text}")
  configure_file(${file}.tmp ${file} COPYONLY)
endfunction()

# rv_unit_ids(<output dir> <target>...)
#   Gives each C++ unit of the targets that lies in the source tree an include directory of
#   its own, <output dir>/<unit path without extension>, where tools/gen_unit_ids.py writes
#   the unit's rv/ec.hpp and rv/tid.hpp: the error codes and text ids that the unit and the
#   headers it includes name, declared without their values. The step runs when a data file
#   or any source changes and rewrites only the headers whose content changes, so a unit is
#   recompiled only when the set of constants it names changes.
function(rv_unit_ids out_dir)
  set(lines "")
  set(outputs "")
  file(GLOB_RECURSE scanned CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp ${CMAKE_SOURCE_DIR}/src/*.h
       ${CMAKE_SOURCE_DIR}/tests/native/*.cpp ${CMAKE_SOURCE_DIR}/tests/native/*.hpp)
  foreach(target ${ARGN})
    get_target_property(sources ${target} SOURCES)
    foreach(src ${sources})
      if(NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${src})
        get_target_property(dir ${target} SOURCE_DIR)
        set(src ${dir}/${src})
      endif()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      if(rel MATCHES "^\\.\\.")
        continue()  # generated (stubs): names no constant
      endif()
      string(REGEX REPLACE "\\.cpp$" "" key ${rel})
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES ${out_dir}/${key})
      string(APPEND lines "${src}\t${key}\n")
      list(APPEND outputs ${out_dir}/${key}/rv/ec.hpp ${out_dir}/${key}/rv/tid.hpp)
    endforeach()
  endforeach()
  file(WRITE ${out_dir}/units.txt.tmp "${lines}")
  configure_file(${out_dir}/units.txt.tmp ${out_dir}/units.txt COPYONLY)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_unit_ids.py ${RV_ERRCODES_FILE} ${RV_TEXTS_FILE}
            ${out_dir}/units.txt ${out_dir} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/toolkit
    DEPENDS ${RV_ERRCODES_FILE} ${RV_TEXTS_FILE} ${out_dir}/units.txt ${scanned}
            ${CMAKE_SOURCE_DIR}/tools/gen_unit_ids.py ${CMAKE_SOURCE_DIR}/tools/gen_errcodes.py
            ${CMAKE_SOURCE_DIR}/tools/textcipher.py
    COMMENT "Generating each unit's error-code and text-id declarations")
  add_custom_target(rv_unit_ids DEPENDS ${outputs})
  foreach(target ${ARGN})
    add_dependencies(${target} rv_unit_ids)
  endforeach()
endfunction()
