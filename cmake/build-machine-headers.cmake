# SPDX-License-Identifier: GPL-3.0-or-later
# Header-only libraries serve any target, so a cross build takes them from the build machine's
# Debian packages: only their own folders of /usr/include are offered to the compiler (the rest
# of it belongs to the build machine's C library), and their package files are found where Debian
# puts them.
set(TARVISP_BUILD_MACHINE_HEADERS ${CMAKE_BINARY_DIR}/build-machine-headers)

function(tarvisp_header_only target folder config_dir)
  file(MAKE_DIRECTORY ${TARVISP_BUILD_MACHINE_HEADERS})
  file(CREATE_LINK /usr/include/${folder} ${TARVISP_BUILD_MACHINE_HEADERS}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${TARVISP_BUILD_MACHINE_HEADERS})
  # The package file finds the target made and only checks the version.
  string(REGEX REPLACE "::.*" "" package ${target})
  set(${package}_DIR ${config_dir} CACHE PATH "" FORCE)
endfunction()

tarvisp_header_only(CLI11::CLI11 CLI /usr/share/cmake/CLI11)
tarvisp_header_only(nlohmann_json::nlohmann_json nlohmann /usr/share/cmake/nlohmann_json)
