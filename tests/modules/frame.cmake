# Tests of the worker frame, the sensor selection, damage protection and time synchronisation.
talvor_add_test(sensor_selection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sensor_selection_test.cpp
                LIBS modules_frame platform_bmc_sim platform_iapp test_fakes)
talvor_add_test(reading_cache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reading_cache_test.cpp LIBS
                modules_frame platform_bmc_sim test_fakes)
talvor_add_test(board_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_reader_test.cpp LIBS
                modules_frame platform_bmc_sim platform_iapp test_fakes)
talvor_add_test(worker_frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_frame_test.cpp LIBS
                modules_frame platform_bmc_sim platform_iapp test_fakes)
talvor_add_test(
    damage_protection_test
    SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/damage_protection_test.cpp
    LIBS
    modules_damage_protection
    platform_bmc_sim
    platform_iapp
    platform_metrics
    test_fakes
    GTest::gmock)
talvor_add_test(time_sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/time_sync_test.cpp LIBS
                modules_time_sync platform_bmc_sim platform_iapp test_fakes)
