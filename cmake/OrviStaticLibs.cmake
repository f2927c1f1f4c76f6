# Libraries a program may take from Debian's static archives instead of the
# shared ones. Every shared library a program names costs each of its starts
# the mapping, the symbol look-ups and the relocations of that library, which
# is most of what a short subcommand such as `orvi version` spends. A program
# lists in its ORVI_STATIC_LIBS property the names below that it links
# statically (orvi_static_libs does that); every other target, the tests and
# the benchmarks among them, links the shared libraries.
#
#   crypto    OpenSSL's libcrypto (orvi_crypto)   icu      ICU's common library (orvi_icu)
#   re2       RE2 (orvi_re2)                      sqlite3  SQLite, under SQLiteCpp
#   protobuf  protobuf-lite (orvi_protobuf)       png      libpng (orvi_png)
#
# A program that also loads a shared library linked with one of these (the
# service's HTTP server is linked with libssl and libcrypto) must keep that
# one shared: two copies of a library in one process do not share its state.

# orvi_static_choice(<name> SHARED <items>... STATIC <archive> [NEEDS <items>...])
# Defines the interface target orvi_<name>: the STATIC archive (with what it
# NEEDS) for a program that lists <name>, the SHARED items for the rest.
function(orvi_static_choice name)
  cmake_parse_arguments(ARG "" "STATIC" "SHARED;NEEDS" ${ARGN})
  find_library(ORVI_${name}_ARCHIVE NAMES ${ARG_STATIC} REQUIRED)
  add_library(orvi_${name}_archive STATIC IMPORTED)
  set_target_properties(orvi_${name}_archive PROPERTIES
    IMPORTED_LOCATION ${ORVI_${name}_ARCHIVE}
    INTERFACE_LINK_LIBRARIES "${ARG_NEEDS}")
  set(static "$<IN_LIST:${name},$<TARGET_PROPERTY:ORVI_STATIC_LIBS>>")
  add_library(orvi_${name} INTERFACE)
  target_link_libraries(orvi_${name} INTERFACE "$<${static}:orvi_${name}_archive>")
  foreach(item IN LISTS ARG_SHARED)
    target_link_libraries(orvi_${name} INTERFACE "$<$<NOT:${static}>:${item}>")
  endforeach()
endfunction()

orvi_static_choice(crypto SHARED OpenSSL::Crypto STATIC libcrypto.a
                   NEEDS Threads::Threads ${CMAKE_DL_LIBS})
find_library(ORVI_ICUDATA_ARCHIVE NAMES libicudata.a REQUIRED)
add_library(orvi_icudata_archive STATIC IMPORTED)
set_target_properties(orvi_icudata_archive PROPERTIES IMPORTED_LOCATION ${ORVI_ICUDATA_ARCHIVE})
orvi_static_choice(icu SHARED ICU::uc STATIC libicuuc.a
                   NEEDS orvi_icudata_archive Threads::Threads ${CMAKE_DL_LIBS} m)
orvi_static_choice(re2 SHARED PkgConfig::RE2 STATIC libre2.a NEEDS Threads::Threads)
# SQLiteCpp is an archive already; what differs is the SQLite under it.
orvi_static_choice(sqlite3 SHARED SQLite::SQLite3 STATIC libsqlite3.a
                   NEEDS Threads::Threads ${CMAKE_DL_LIBS} m)
set_property(TARGET SQLiteCpp PROPERTY INTERFACE_LINK_LIBRARIES
             orvi_sqlite3 Threads::Threads ${CMAKE_DL_LIBS})
orvi_static_choice(protobuf SHARED protobuf::libprotobuf-lite STATIC libprotobuf-lite.a
                   NEEDS Threads::Threads)
orvi_static_choice(png SHARED PkgConfig::PNG STATIC libpng16.a NEEDS z m)

# orvi_static_libs(<program> <name>...): links <program> with the static
# forms of the named libraries above.
function(orvi_static_libs program)
  set_property(TARGET ${program} APPEND PROPERTY ORVI_STATIC_LIBS ${ARGN})
endfunction()
