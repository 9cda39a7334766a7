/* The flat interface of the bus-access library: plain functions on integer access-port
 * handles. Failures never escape: every function returns an error code (0 = success) or
 * its failure value and records a text for the code (tessel_get_error_message).
 *
 * Telegram callbacks run on the port's stack notification thread, event callbacks on the
 * port's notification thread; copy the bytes, they are valid only during the call. */
#ifndef TESSEL_BRISK_H
#define TESSEL_BRISK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int error_t;
typedef uint8_t bool_t;

typedef void (*tessel_ap_telegram_callback)(const uint8_t* telegram, uint32_t length, void* user);
typedef void (*tessel_event_callback)(int32_t handle, uint32_t event, void* user);
typedef void (*tessel_error_callback)(error_t code, void* user);

typedef struct {
    uint16_t ind_addr;
    uint16_t media_tytes;
    uint32_t internal_usb_index;
    uint32_t usb_vendor_id;
    uint32_t usb_product_id;
} usb_dev_t;

/* Handles */
int32_t tessel_ap_create(void);
bool_t tessel_ap_release(int32_t handle);

/* USB */
error_t tessel_ap_enum_usb_ex(usb_dev_t* devices, uint32_t* count);
error_t tessel_ap_only_enum_usb(usb_dev_t* devices, uint32_t* count);
uint32_t tessel_ap_enum_usb(int32_t handle);
error_t tessel_ap_open_usb(int32_t handle, uint32_t usb_index);
error_t tessel_ap_close(int32_t handle);
bool_t tessel_ap_is_open(int32_t handle);

/* Telegrams */
error_t tessel_ap_send(int32_t handle, const uint8_t* telegram, uint32_t length);
error_t tessel_ap_register_telegram_callback(int32_t handle, tessel_ap_telegram_callback cb, void* user, uint32_t* key);
error_t tessel_ap_register_sec_telegram_callback(int32_t handle, tessel_ap_telegram_callback cb, void* user, uint32_t* key);
error_t tessel_ap_remove_telegram_callback(int32_t handle, uint32_t key);
/* Group telegrams: the value bytes follow the APCI; with `compressed` a value of up to
 * 6 bits (data[0]) travels inside the APCI octet. */
error_t tessel_ap_group_write(int32_t handle, uint16_t group, const uint8_t* data, uint32_t length, bool_t compressed);
error_t tessel_ap_group_read(int32_t handle, uint16_t group);
error_t tessel_ap_group_response(int32_t handle, uint16_t group, const uint8_t* data, uint32_t length, bool_t compressed);
/* Sends a group read and waits up to timeout_ms for the response; a compressed value comes
 * back as one byte. */
error_t tessel_ap_read_group_object(int32_t handle, uint16_t group, uint8_t* buffer, uint32_t* length, uint32_t timeout_ms);
error_t tessel_ap_enable_queue(int32_t handle, bool_t on);
error_t tessel_ap_receive(int32_t handle, uint8_t* buffer, uint32_t* length, uint32_t timeout_ms);

/* Events */
error_t tessel_set_event_callback(int32_t handle, tessel_event_callback cb, void* user);

/* Port settings */
error_t tessel_ap_set_layer(int32_t handle, uint16_t layer);
error_t tessel_ap_get_layer(int32_t handle, uint32_t* layer);
error_t tessel_ap_set_ind_addr(int32_t handle, uint16_t addr);
error_t tessel_ap_get_ind_addr(int32_t handle, uint16_t* addr);
error_t tessel_ap_set_rf_domain_addr(int32_t handle, const uint8_t* doa);
error_t tessel_ap_get_rf_domain_addr(int32_t handle, uint8_t* doa);
error_t tessel_ap_get_serial_no(int32_t handle, uint8_t* serial);
error_t tessel_ap_set_serial_no(int32_t handle, const uint8_t* serial);
error_t tessel_ap_get_filter_rf_domain_addr(int32_t handle, bool_t* on);
error_t tessel_ap_set_filter_rf_domain_addr(int32_t handle, bool_t on);
error_t tessel_ap_get_bus_state(int32_t handle, bool_t wait, uint32_t* state);
error_t tessel_ap_get_max_apdu_length(int32_t handle, uint32_t* length);

/* Local device management */
error_t tessel_ap_m_func_prop_command(int32_t handle, uint16_t object_type, uint16_t object_instance, uint16_t property_id,
                                      const uint8_t* data, uint32_t length, uint8_t* return_code, uint8_t* response,
                                      uint32_t* response_length);
error_t tessel_ap_m_func_prop_state_read(int32_t handle, uint16_t object_type, uint16_t object_instance, uint16_t property_id,
                                         const uint8_t* data, uint32_t length, uint8_t* return_code, uint8_t* response,
                                         uint32_t* response_length);
error_t tessel_ap_m_prop_read(int32_t handle, uint16_t object_type, uint16_t object_instance, uint16_t property_id,
                              uint8_t elements, uint16_t start, uint8_t* data, uint32_t* length);
error_t tessel_ap_m_prop_write(int32_t handle, uint16_t object_type, uint16_t object_instance, uint16_t property_id,
                               uint8_t elements, uint16_t start, const uint8_t* data, uint32_t length);

/* Telegram decoding (no handle) */
error_t tessel_ap_get_message_code(const uint8_t* telegram, uint32_t length, uint8_t* code);
error_t tessel_ap_get_src(const uint8_t* telegram, uint32_t length, uint16_t* src);
error_t tessel_ap_get_dest(const uint8_t* telegram, uint32_t length, uint16_t* dest);
error_t tessel_ap_is_group(const uint8_t* telegram, uint32_t length, bool_t* result);
error_t tessel_ap_is_data_sec(const uint8_t* telegram, uint32_t length, bool_t* result);

/* Media not in this build: record and return a failure */
error_t tessel_ap_open_ip(int32_t handle, const char* address);
error_t tessel_ap_open_ip_tunn(int32_t handle, const char* address);
error_t tessel_ap_open_ip_rout(int32_t handle, const char* address);
error_t tessel_ap_open_serial_ft12(int32_t handle, const char* device);
error_t tessel_ap_open_tiny_serial(int32_t handle, const char* device);
error_t tessel_ap_set_data_sec(int32_t handle, bool_t on);
error_t tessel_ap_set_data_sec_own_seq_num(int32_t handle, uint64_t seq);

/* Errors */
void tessel_get_error_message(error_t code, char* buffer, uint32_t size);
void tessel_register_error_callback(tessel_error_callback cb, void* user);
bool_t tessel_is_negative_response_error(error_t code);

/* Logging: levels 1 fatal .. 8 trace */
void tessel_logger_set_level(uint8_t level);
void tessel_logger_console(void);
void tessel_logger(uint8_t level, const char* text);
void tessel_logger_ex(uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
