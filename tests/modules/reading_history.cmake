# Tests of the reading history.
talvor_add_test(reading_history_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reading_history_test.cpp
                LIBS modules_reading_history test_fakes)
