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
/* One cEMI frame that the port wrote to the interface (direction 1) or received from it
 * (direction 0); the bytes are valid only during the call. */
typedef void (*tessel_packet_trace_callback)(int32_t handle, uint8_t direction, const uint8_t* packet, uint32_t length,
                                             void* user);
/* One log line, formatted like the console's, with its level (1 fatal .. 8 trace). */
typedef void (*tessel_logger_callback)(uint8_t level, const char* line);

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

/* Packet trace: while connected, every cEMI frame the port writes (sends and local device
 * management) or receives goes to the trace callback, on the port's notification thread.
 * Connecting works whether or not the port is open; the trace follows the handle to its
 * next port until it is disconnected. */
error_t tessel_ap_packet_trace_connect(int32_t handle);
error_t tessel_ap_packet_trace_disconnect(int32_t handle);
error_t tessel_ap_set_packet_trace_callback(int32_t handle, tessel_packet_trace_callback cb, void* user);

/* Telegram decoding (no handle). Apart from the message code, which any cEMI frame has, the
 * telegram must be an L_Data.req, .con or .ind frame; anything else fails with 0x1016. */
error_t tessel_ap_get_message_code(const uint8_t* telegram, uint32_t length, uint8_t* code);
error_t tessel_ap_get_src(const uint8_t* telegram, uint32_t length, uint16_t* src);
error_t tessel_ap_get_dest(const uint8_t* telegram, uint32_t length, uint16_t* dest);
/* The 10-bit APCI. For the services that carry data in its low six bits (group value
 * read/response/write, memory read/response/write, device descriptor read/response) those
 * bits are cleared, so a group write is 0x080; other services keep all ten bits. */
error_t tessel_ap_get_apci(const uint8_t* telegram, uint32_t length, uint16_t* apci);
/* The value of a group write or response: a compressed value (six bits in the APCI octet)
 * as one byte, else the bytes after the APCI. `length` is the capacity in, the count out. */
error_t tessel_ap_get_group_data(const uint8_t* telegram, uint32_t length, uint8_t* data, uint32_t* data_length);
/* The six bytes of the RF medium information that carry the sender's serial number (or the
 * domain address, as the frame says); fails with 0x1016 when there is no RF block. */
error_t tessel_ap_get_serial_number(const uint8_t* telegram, uint32_t length, uint8_t* serial);
error_t tessel_ap_is_group(const uint8_t* telegram, uint32_t length, bool_t* result);
error_t tessel_ap_is_group_write(const uint8_t* telegram, uint32_t length, bool_t* result);
error_t tessel_ap_is_group_read(const uint8_t* telegram, uint32_t length, bool_t* result);
error_t tessel_ap_is_group_response(const uint8_t* telegram, uint32_t length, bool_t* result);
/* Only for a group write or response; anything else fails with 0x1016. */
error_t tessel_ap_is_compressed_group_data(const uint8_t* telegram, uint32_t length, bool_t* result);
error_t tessel_ap_is_data_sec(const uint8_t* telegram, uint32_t length, bool_t* result);

/* Media and features not in this build: each records and returns its failure (0x1003, or 9
 * for data security) and touches none of its outputs. */
error_t tessel_ap_enum_ip_tunn(void* devices, uint32_t* count);
error_t tessel_ap_read_ip_tunn_device_info(const char* address, uint16_t port, void* info);
error_t tessel_ap_open_ip(int32_t handle, const char* address);
error_t tessel_ap_open_ip_ex(int32_t handle, const char* address, uint16_t port, const char* local_address);
error_t tessel_ap_open_ip_tunn(int32_t handle, const char* address);
error_t tessel_ap_open_ip_nat(int32_t handle, const char* address, uint16_t port);
error_t tessel_ap_open_ip_tunn_nat(int32_t handle, const char* address, uint16_t port);
error_t tessel_ap_is_ip_tunn_secure(int32_t handle, bool_t* secure);
error_t tessel_ap_set_ip_tunn_auth_code(int32_t handle, const uint8_t* code, uint32_t length);
error_t tessel_ap_set_ip_tunn_credentials(int32_t handle, uint8_t user_id, const uint8_t* password, uint32_t length);
error_t tessel_ap_set_ip_tunn_requested_ia(int32_t handle, uint16_t addr);
error_t tessel_ap_set_ip_tunn_user_id(int32_t handle, uint8_t user_id);
error_t tessel_ap_get_ip_tunn_user_id(int32_t handle, uint8_t* user_id);
error_t tessel_ap_get_tunnel_ind_addr(int32_t handle, uint16_t* addr);
error_t tessel_ap_set_tunnel_ind_addr(int32_t handle, uint16_t addr);
error_t tessel_ap_get_additional_ind_addr(int32_t handle, uint16_t* addrs, uint32_t* count);
error_t tessel_ap_set_additional_ind_addr(int32_t handle, const uint16_t* addrs, uint32_t count);
error_t tessel_ap_enum_ip_rout(void* devices, uint32_t* count);
error_t tessel_ap_open_ip_rout(int32_t handle, const char* address);
error_t tessel_ap_set_ip_rout_backbone_key(int32_t handle, const uint8_t* key, uint32_t length);
error_t tessel_ap_is_ip_rout_secure(int32_t handle, bool_t* secure);
error_t tessel_ap_open_serial_ft12(int32_t handle, const char* device);
error_t tessel_ap_open_tiny_serial(int32_t handle, const char* device);
error_t tessel_ap_get_filter_dest_addr(int32_t handle, bool_t* on);
error_t tessel_ap_set_filter_dest_addr(int32_t handle, bool_t on);
error_t tessel_ap_set_keyring(int32_t handle, const char* path, const char* password);
error_t tessel_ap_set_data_sec(int32_t handle, bool_t on);
error_t tessel_ap_get_data_sec(int32_t handle, bool_t* on);
/* These two do nothing and succeed. */
error_t tessel_ap_set_data_sec_own_seq_num(int32_t handle, uint64_t seq);
error_t tessel_ap_set_data_sec_device_seq_num(int32_t handle, uint16_t device, uint64_t seq);

/* Errors */
void tessel_get_error_message(error_t code, char* buffer, uint32_t size);
void tessel_register_error_callback(tessel_error_callback cb, void* user);
bool_t tessel_is_negative_response_error(error_t code);

/* Logging: levels 1 fatal .. 8 trace */
void tessel_logger_set_level(uint8_t level);
void tessel_logger_console(void);
void tessel_logger(uint8_t level, const char* text);
void tessel_logger_ex(uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* Further targets; each, like the console, replaces the target of the root logger and of
 * all existing loggers. A file or syslog target that cannot be set up leaves the previous
 * one in place. */
void tessel_logger_file(void); /* "logfile_<process id>.txt" in the working directory */
void tessel_logger_file_ex(const char* path);
void tessel_logger_syslog(void);
/* A null callback stops the calls (the callback target stays, silent). */
void tessel_logger_set_callback(tessel_logger_callback cb);
/* The text, then the data as a hex dump, on logger "tessel.brisk". */
void tessel_logger_dump(uint8_t level, const char* text, const uint8_t* data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
