# The sensor monitor, its threshold messages and its per-board log files.
add_library(
    modules_monitor STATIC
    ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp ${CMAKE_CURRENT_LIST_DIR}/sensor_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sensor_logs.cpp ${CMAKE_CURRENT_LIST_DIR}/threshold_messages.cpp)
target_link_libraries(
    modules_monitor PUBLIC modules_frame platform_bmc platform_icfg platform_istd platform_metrics
    PRIVATE modules_reading_history platform_iapp platform_mci)
