# The control panel and its Channel, Picture and Radio tabs, drawn headless
# on the controller over the simulated receiver.
zk_add_test(app_ui_panel_test PREFIX app
  SOURCES ui_panel_test.cpp ui_channel_tab_test.cpp ui_picture_tab_test.cpp ui_radio_tab_test.cpp
  LIBS tovarin_ui tovarin_app_state tovarin_app zk_receiver sim_receiver sim_usb wsdr_usb3)
