# rv_deliverable(<dotted.module.path> [UNITS <component>...])
#   Adds the deliverable's source unit src/<dotted/path>.cpp to the engine library and
#   builds the stub extension module <PKG_ROOT>/<dotted/path>.so whose init calls the
#   bind function that the source unit defines with RV_MODULE(<name>, m). A large
#   deliverable lists its further units, src/<dotted/path>/<component>.cpp, after UNITS.
function(rv_deliverable dotted)
  cmake_parse_arguments(PARSE_ARGV 1 RV "" "" "UNITS")
  string(REPLACE "." "/" rel ${dotted})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(name ${rel} NAME)
  target_sources(engine PRIVATE ${CMAKE_SOURCE_DIR}/src/${rel}.cpp)
  foreach(unit ${RV_UNITS})
    target_sources(engine PRIVATE ${CMAKE_SOURCE_DIR}/src/${rel}/${unit}.cpp)
  endforeach()
  rv_stub_module(${dotted} ${PKG_ROOT})
  set_property(GLOBAL APPEND PROPERTY RV_DELIVERABLE_LIST ${dotted})
endfunction()

# rv_stub_module(<dotted.module.path> <root> [source...])
#   A tiny extension module at <root>/<dotted/path>.so that finds the engine library
#   through a relative RUNPATH and calls rv_bind_<name>(module). With sources given, they
#   are the module itself (test-only modules that must not live in the engine library).
function(rv_stub_module dotted root)
  string(REPLACE "." "/" rel ${dotted})
  string(REPLACE "." "_" target ${dotted})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(name ${rel} NAME)
  set(RV_STUB_NAME ${name})
  if(ARGN)
    set(stub ${ARGN})
  else()
    set(stub ${CMAKE_BINARY_DIR}/stubs/${rel}.cpp)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/stub.cpp.in ${stub} @ONLY)
  endif()
  pybind11_add_module(${target} MODULE NO_EXTRAS ${stub})
  file(RELATIVE_PATH to_lib ${root}/${dir} ${LIB_DIR})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${root}/${dir}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${to_lib}")
  target_link_libraries(${target} PRIVATE engine)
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
