# nifti_clib as NIFTI::nifti2. Debian 12's NIFTITargets.cmake names /usr/lib/libznz.so.3.0.0
# where the library is in the multiarch folder, so its find_package(NIFTI) stops CMake;
# the same target is made here from the installed headers and libraries.
if(NOT TARGET NIFTI::nifti2)
  find_package(ZLIB REQUIRED)
  find_path(NIFTI_INCLUDE_DIR nifti2_io.h PATH_SUFFIXES nifti REQUIRED)
  find_library(NIFTI_NIFTI2_LIBRARY nifti2 REQUIRED)
  find_library(NIFTI_ZNZ_LIBRARY znz REQUIRED)
  add_library(NIFTI::znz UNKNOWN IMPORTED)
  set_target_properties(NIFTI::znz PROPERTIES IMPORTED_LOCATION ${NIFTI_ZNZ_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${NIFTI_INCLUDE_DIR} INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  add_library(NIFTI::nifti2 UNKNOWN IMPORTED)
  set_target_properties(NIFTI::nifti2 PROPERTIES IMPORTED_LOCATION ${NIFTI_NIFTI2_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${NIFTI_INCLUDE_DIR} INTERFACE_LINK_LIBRARIES "NIFTI::znz;m")
endif()
