# Installation beyond the programs, and the Debian package (cpack -G DEB).
#
# The package installs under CMAKE_INSTALL_PREFIX (the presets use /usr), so
# the data folder compiled into the programs (QUILLMOR_DATA_DIR, by default
# <prefix>/share/quillmor) is where the package puts the sample data.

if(QUILLMOR_INSTALL_SAMPLES)
  # Not the vehicle training set: the cascade trained on it is installed, and
  # users train on their own footage. Nor the demo's hour of traffic (130 MB),
  # which only the demo and its test count.
  install(DIRECTORY "${QUILLMOR_SAMPLE_DIR}/"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmor
    PATTERN ".made" EXCLUDE
    PATTERN "vehicles" EXCLUDE
    PATTERN "mast_road_hour.*" EXCLUDE)
endif()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian keeps the licence of a package in its doc folder as "copyright".
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# The counting station as a service: its systemd unit, an example
# configuration in /etc/quillmor (a conffile: an upgrade keeps the user's
# cameras) and the maintainer scripts that make its user.
configure_file(packaging/quillmor-station.service.in
  "${PROJECT_BINARY_DIR}/packaging/quillmor-station.service" @ONLY)
configure_file(packaging/station.toml.in "${PROJECT_BINARY_DIR}/packaging/station.toml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/quillmor-station.service"
  DESTINATION lib/systemd/system)
install(FILES "${PROJECT_BINARY_DIR}/packaging/station.toml" DESTINATION /etc/quillmor)

# The network's hub beside it: its unit and an example configuration (a
# conffile too), run as the same user.
configure_file(packaging/quillmor-hub.service.in
  "${PROJECT_BINARY_DIR}/packaging/quillmor-hub.service" @ONLY)
configure_file(packaging/hub.toml.in "${PROJECT_BINARY_DIR}/packaging/hub.toml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/quillmor-hub.service"
  DESTINATION lib/systemd/system)
install(FILES "${PROJECT_BINARY_DIR}/packaging/hub.toml" DESTINATION /etc/quillmor)

set(CPACK_PACKAGE_NAME quillmor)
set(CPACK_PACKAGE_VENDOR "Quillmor road-traffic video project")
set(CPACK_PACKAGE_CONTACT "Quillmor developers <quillmor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Small OpenCV programs for road-traffic video: vehicle counting with a cascade\n\
classifier, traffic studies with an HTML report, optical flow, video and\n\
camera players, picture viewers, k-means clusters, enclosing shapes and\n\
corner picking, with synthetic sample data.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillmor.invalid/")
# Dependencies from the libraries the programs link (dpkg-shlibdeps), and
# Chart.js, which traffic_report and the station's dashboard read, and
# adduser, with which the package makes the station's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libjs-chart.js, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/conffiles;${PROJECT_SOURCE_DIR}/packaging/postinst"
  "${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

if(BUILD_TESTING)
  # Builds the package, unpacks it into a scratch root and runs an installed
  # program on the installed sample data without a display.
  add_test(NAME package_install
    COMMAND "${PROJECT_SOURCE_DIR}/testing/package/package_install_test.sh"
            "${PROJECT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/test-scratch/package_install"
            "${CMAKE_INSTALL_PREFIX}" "${CMAKE_CPACK_COMMAND}")
  set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 600)
endif()
