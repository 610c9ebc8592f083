# Tests that take much memory, in the trees where they do (MiB, measured as the largest resident
# size of the test's process with some margin; the ThreadSanitizer tree takes four to five times
# the plain tree's memory, the AddressSanitizer tree one and a half to two times). ctest counts
# them against the resource "memory" that scripts/test.sh sizes from the machine's memory
# (zv_test_memory in cmake/ZvHelpers.cmake). A test of about 1.5 GiB or more in a tree is listed
# here; the largest ones of the AddressSanitizer tree, which runs the whole suite at once, too.

# The measurement plug-in's spectral view clusters a second of events into large buffers.
zv_test_memory(test_assaykit DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/assaykit TESTS "HuescanView.*" ASAN_MIB 800 TSAN_MIB 2000)
zv_test_memory(test_assaykit DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/assaykit
  TESTS "HuescanView.PrepareDataCountsBinsAndZeroesTheBuffers" ASAN_MIB 1000 TSAN_MIB 3200)
zv_test_memory(test_assaykit DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/assaykit
  TESTS "HuescanView.ClusterThreadsClusterEveryEventOfASecondAlsoBeyondTheBuffer"
  MIB 1200 ASAN_MIB 1600 TSAN_MIB 5600)
zv_test_memory(test_assaykit_plugin DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/assaykit
  TESTS "AssaykitTwo.DevicesPluggedInAndOutWhileTheirViewsWork.*" ASAN_MIB 900 TSAN_MIB 2600)

# The clustering manager and window hold a Timepix3 matrix of per-pixel results per option.
zv_test_memory(test_clustermgr DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/clustering TESTS "*" ASAN_MIB 750 TSAN_MIB 1500)
zv_test_memory(test_clustermgr DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/clustering
  TESTS "ClusterMgrTest.DestroyedManagerNoLongerListens" "ClusterMgrTest.ManagerSettingsRoundTrip"
        "ClusterMgrTest.StartRefusesStepsOfZeroAndEmptyFrames" "ClusterMgrTest.CalibrationThatCannotBeLoaded"
        "ClusterMgrTest.DestroyedDuringAcquisitions" "ClusterMgrTest.BatchesOf100001Pixels"
        "ClusterMgrTest.LimitsDefaultsAndOnePixelMeasures" "ClusterMgrTest.XrfRemoveAndReconstruct"
        "ClusterMgrTest.DeviceFramesTwoStartsRestartAndIdle" "Tpx3Device.DataDrivenEventsReachTheClusterer"
  ASAN_MIB 1000 TSAN_MIB 3000)
zv_test_memory(test_clustering DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/clustering TESTS "WindowTest.*" ASAN_MIB 700 TSAN_MIB 1800)
zv_test_memory(test_clustering DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/clustering
  TESTS "ClusteringPlugin.CommandsReachTheirOwnWindows" ASAN_MIB 1000 TSAN_MIB 3300)
zv_test_memory(test_clusteringclose DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/clustering TESTS "ClusteringClose.*" TSAN_MIB 1600)
zv_test_memory(test_unplug DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/unplug
  TESTS "Table/Unplug.WindowLetsGoOfItsDeviceThenANewOneMeasures/Clustering_*" ASAN_MIB 1100 TSAN_MIB 2000)

# The spectral-imaging plug-in's windows and the processing library's spectral engine.
zv_test_memory(test_huescan DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/huescan TESTS "HuescanWindow.*" "HuescanUnplug.*"
  ASAN_MIB 950 TSAN_MIB 2500)
zv_test_memory(test_slowbeam DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/slowbeam TESTS "SlowbeamRun.*" "SlowbeamReplay.*"
  ASAN_MIB 850)
zv_test_memory(test_slowbeam DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/slowbeam TESTS "SlowbeamImage.WorkerSharesGiveTheRemainderToTheLastWorker"
  TSAN_MIB 1600)
zv_test_memory(test_zvproc_spectral DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/processing TESTS "SpectralReplay.*" ASAN_MIB 800 TSAN_MIB 2400)
zv_test_memory(test_zvproc_spectral DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/processing
  TESTS "SpectralReplay.CalibrationOfAnotherSizeIsRefused" TSAN_MIB 3500)
zv_test_memory(test_zvproc_spectral DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/processing TESTS "SpectralState.*" ASAN_MIB 1200 TSAN_MIB 4600)
zv_test_memory(test_zvproc_spectral_engine DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/processing
  TESTS "SpectralAnalysis.ConcurrentBatchesShareOneClusterLog" TSAN_MIB 2300)
zv_test_memory(test_zvproc_spectral_live DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/processing TESTS "SpectralLive.Timepix3*" TSAN_MIB 2000)
# The equalization engines and windows: each test is a core with simulated devices and the
# plug-in's window; the AddressSanitizer tree runs some twenty of them side by side among its
# real-time tests.
foreach(binary test_equalization test_eqtpx3 test_eqmpx2 test_eqtpx2 test_eqmpx3)
  zv_test_memory(${binary} DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/plugins/equalization TESTS "*" ASAN_MIB 450)
endforeach()
# The pixel-list feeding of the Python helpers' library.
zv_test_memory(test_pyknack_lib DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/python/pyknack TESTS "PixelFeeding.*"
  MIB 950 ASAN_MIB 1000)

zv_write_test_memory()
