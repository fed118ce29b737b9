# The keys, the big view (spectrum plot, picture and pill) and the Spectrum
# tab, headless. Requests are observed on the controller over the simulated
# receiver.
set(TOVARIN_BIGVIEW_LIBS tovarin_ui tovarin_app_state tovarin_app zk_receiver sim_receiver wsdr_usb3 sim_usb)
foreach(part ui_plot ui_picture_view ui_keys ui_spectrum_tab)
  zk_add_test(app_${part}_test PREFIX app
    SOURCES ${part}_test.cpp
    LIBS ${TOVARIN_BIGVIEW_LIBS})
endforeach()
