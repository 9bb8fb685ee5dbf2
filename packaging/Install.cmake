# Where `cmake --install` puts the module and the README of the Linux build
# (the Debian package is made from it): the module in a directory of its
# own (it is loaded by path, not linked against), the README with the docs.
# host/ installs the command, its manual page and its shell completion.
include(GNUInstallDirs)
install(TARGETS VelkFTP LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/velkftp)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/velkftp)
