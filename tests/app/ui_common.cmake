zk_add_test(app_ui_common_test PREFIX app
  SOURCES ui_common_test.cpp
  LIBS tovarin_ui)
