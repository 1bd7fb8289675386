# What the component "vmtender" installs beside the program (driver/) and the
# guest agent (tools/guest/), and the Debian package of it (cpack -G DEB): the
# man pages vmtender(1) and vbox_job.xml(5), the documents and the licence,
# and bash completion.

# vmtender(1) is written by hand beside --help; vbox_job.xml(5) is made from
# docs/job-file.md, so that the page always says what the document says.
set(man_dir ${PROJECT_BINARY_DIR}/man)
configure_file(${PROJECT_SOURCE_DIR}/docs/man/vmtender.1.in ${man_dir}/vmtender.1 @ONLY)
find_program(AWK_PROGRAM NAMES awk REQUIRED)
find_program(GZIP_PROGRAM NAMES gzip REQUIRED)
add_custom_command(
  OUTPUT ${man_dir}/vbox_job.xml.5
  COMMAND ${AWK_PROGRAM} -v name=vbox_job.xml -v section=5 -v version=${PROJECT_VERSION}
          -v "summary=the job description of a vmtender VM task"
          -f ${PROJECT_SOURCE_DIR}/scripts/markdown-to-man.awk ${PROJECT_SOURCE_DIR}/docs/job-file.md
          > ${man_dir}/vbox_job.xml.5
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/markdown-to-man.awk ${PROJECT_SOURCE_DIR}/docs/job-file.md
  COMMENT "Making the man page vbox_job.xml(5) from docs/job-file.md")
# Installed compressed, as Debian has them (man reads both).
set(man_pages vmtender.1 vbox_job.xml.5)
set(compressed_man_pages)
foreach(page ${man_pages})
  add_custom_command(
    OUTPUT ${man_dir}/${page}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${man_dir}/${page} > ${man_dir}/${page}.gz
    DEPENDS ${man_dir}/${page})
  list(APPEND compressed_man_pages ${man_dir}/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_man_pages})
set(VMTENDER_MAN_DIR ${man_dir} CACHE INTERNAL "the built man pages, uncompressed")

install(FILES ${man_dir}/vmtender.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vmtender)
install(FILES ${man_dir}/vbox_job.xml.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT vmtender)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/NEWS ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/docs/job-file.md ${PROJECT_SOURCE_DIR}/docs/writing-a-guest.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT vmtender)
# The licence as Debian packages state it (in every install: it names LICENSE).
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian-copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright COMPONENT vmtender)
install(FILES ${PROJECT_SOURCE_DIR}/completion/vmtender.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vmtender
        COMPONENT vmtender)

# cpack -G DEB in a Release tree: the package "vmtender" of the component
# vmtender alone (the stand-ins are for trying jobs, not for hosts). The
# program is static, so the package depends on nothing.
# `make install` and cpack install what is built (make dist builds only what
# it ships) instead of building every target of the tree, tests included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_PACKAGE_NAME vmtender)
set(CPACK_PACKAGE_VENDOR "ZORVA")
set(CPACK_PACKAGE_CONTACT "ZORVA maintainers <maintainers@zorva.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual-machine job wrapper of the ZORVA volunteer-computing middleware")
set(CPACK_COMPONENT_VMTENDER_DESCRIPTION
    "The ZORVA client starts vmtender for each VM task: it runs the task's job in a
VirtualBox or QEMU virtual machine, reports its progress, obeys suspend,
resume, quit and abort, and takes snapshots as checkpoints.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vmtender)
set(CPACK_DEBIAN_VMTENDER_PACKAGE_NAME vmtender)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "virtualbox | qemu-system-x86")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
