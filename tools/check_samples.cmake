# cmake -D stamp=<folder>/.made -P check_samples.cmake
# Fails the build when a folder of sample inputs that this build takes from
# another one (QUILLMOR_MAKE_SAMPLES=OFF) has not been made yet.
if(NOT EXISTS "${stamp}")
  get_filename_component(folder "${stamp}" DIRECTORY)
  message(FATAL_ERROR "no sample inputs in ${folder}: build the tree that makes them first "
    "(cmake --build --preset ci), or configure with -DQUILLMOR_MAKE_SAMPLES=ON")
endif()
