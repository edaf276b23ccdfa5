# What `cmake --install` puts under the prefix and `cpack -G DEB` packs: both
# tools, their man pages and the firmware image for flashing. Included by the
# host build once the tools' targets exist.
include(GNUInstallDirs)

# The firmware image comes from the arm preset's build: a CMake build has one
# toolchain, so the image has its own build folder, and building it again
# from here (an ExternalProject) would make a second image beside the one the
# image checks and the benchmarks read. TREKBOX_IMAGE_DIR names that folder
# for all of them. Installing without it stops with what to do, rather than
# leaving a package without the file to flash.
option(TREKBOX_INSTALL_FIRMWARE "Install the firmware image from TREKBOX_IMAGE_DIR" ON)
if(TREKBOX_INSTALL_FIRMWARE)
  set(image_files ${TREKBOX_IMAGE_DIR}/trekbox.elf ${TREKBOX_IMAGE_DIR}/trekbox.bin
                  ${TREKBOX_IMAGE_DIR}/trekbox.hex)
  if(NOT EXISTS ${TREKBOX_IMAGE_DIR}/trekbox.elf)
    message(STATUS "trekbox: no firmware image in ${TREKBOX_IMAGE_DIR} yet: build the arm preset before installing")
  endif()
  # Checked first, so that an install without the image installs nothing.
  install(CODE "
    foreach(f IN ITEMS ${image_files})
      if(NOT EXISTS \"\${f}\")
        message(FATAL_ERROR \"trekbox: no firmware image at \${f}: build it first \"
          \"(cmake --preset arm && cmake --build --preset arm), point TREKBOX_IMAGE_DIR at the \"
          \"arm build (cmake -DTREKBOX_IMAGE_DIR=...), or install the tools alone \"
          \"(-DTREKBOX_INSTALL_FIRMWARE=OFF)\")
      endif()
    endforeach()")
  install(FILES ${image_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/trekbox)
endif()

install(TARGETS trekbox-sim trekbox-rec RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man pages are the tools' own --help and --version, turned into roff by
# help2man when the tool is built, so that they never disagree with it; each
# page's name line and extra sections (files, examples, see also) are in
# cmake/man/.
find_program(TREKBOX_HELP2MAN help2man REQUIRED)
find_program(TREKBOX_GZIP gzip REQUIRED)
set(man_dir ${CMAKE_BINARY_DIR}/man)
set(man_pages)
foreach(tool IN ITEMS trekbox-sim trekbox-rec)
  set(extra ${CMAKE_CURRENT_LIST_DIR}/man/${tool}.h2m)
  add_custom_command(
    OUTPUT ${man_dir}/${tool}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    # Leak reports of the sanitizer build would only be noise on a page.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${TREKBOX_HELP2MAN} --no-info --section=1 --include=${extra}
            --output=${man_dir}/${tool}.1 $<TARGET_FILE:${tool}>
    # Debian's pages are gzipped, without a name or time stamp in the header.
    COMMAND ${TREKBOX_GZIP} -9nf ${man_dir}/${tool}.1
    DEPENDS ${tool} ${extra}
    COMMENT "Writing the man page of ${tool}"
    VERBATIM)
  list(APPEND man_pages ${man_dir}/${tool}.1.gz)
endforeach()
add_custom_target(trekbox-man ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: one version, the project's; its dependencies are what
# dpkg-shlibdeps finds the binaries linked against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trekbox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(TREKBOX_PACKAGE_MAINTAINER "trekbox developers <trekbox@localhost>" CACHE STRING
    "The package's Maintainer field")
set(CPACK_PACKAGE_CONTACT ${TREKBOX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPS track logger firmware, its simulated board and recorder")
# The summary leads the Description field; CPack indents the lines below it
# and turns an empty line into Debian's " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "trekbox-sim runs the trekbox firmware (STM32F103, NMEA in, GPX 1.1 out,
PCD8544 LCD, three lamps) on a simulated board against a GPS log and writes
the GPX track, the screen and the lamp timeline the device would have
produced; with --image it runs the flashed ARM image on an emulated
Cortex-M3, with a GDB server.

trekbox-rec records GPX tracks from a real board over its USB serial cable.

The firmware image for flashing (ELF, binary and Intel HEX) is in
/usr/share/trekbox.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb-multiarch, stlink-tools | openocd | stm32flash, gpsbabel")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Release binaries without their symbols, as Debian ships them (the image's
# debug information stays: GDB reads it).
set(CPACK_STRIP_FILES ON)
include(CPack)
