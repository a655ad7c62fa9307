/*
 * Walks udev's tty devices, drops those without hardware and turns the rest into plain structs,
 * then into text for the user. ListSerialDevices owns the udev context and each device handle;
 * Describe copies the strings out before the handle is released, so the returned list does not
 * depend on udev. DescribeSerialDevices works on that list alone.
 */
#include "eep/serial_devices.h"

#include <libudev.h>

#include <algorithm>
#include <cstring>

namespace {

// libudev returns null for a missing property or attribute; here that becomes an empty string.
std::string Text(const char* value) { return value ? value : ""; }

// The first link udev made under /dev/serial/by-id.
std::string ByIdLink(udev_device* device) {
  constexpr const char* Prefix = "/dev/serial/by-id/";
  for (udev_list_entry* e = udev_device_get_devlinks_list_entry(device); e; e = udev_list_entry_get_next(e)) {
    const char* link = udev_list_entry_get_name(e);
    // Links of other kinds, such as those under /dev/serial/by-path, are passed over.
    if (link && std::strncmp(link, Prefix, std::strlen(Prefix)) == 0) return link;
  }
  return {};
}

// The driver nearest the tty, past the serial core's own "port" and "ctrl" devices.
std::string DriverOf(udev_device* device) {
  // Parents belong to the child device and are freed with it, so they are not unreferenced.
  for (udev_device* d = udev_device_get_parent(device); d; d = udev_device_get_parent(d)) {
    const char* driver = udev_device_get_driver(d);
    if (driver && std::strcmp(driver, "port") != 0 && std::strcmp(driver, "ctrl") != 0) return driver;
  }
  return {};
}

SerialDevice Describe(udev_device* device) {
  SerialDevice s;
  s.node = Text(udev_device_get_devnode(device));
  s.byId = ByIdLink(device);
  // udev's properties first; sysfs of the USB device where the database is not there (containers).
  std::string vendor = Text(udev_device_get_property_value(device, "ID_VENDOR_ID"));
  std::string product = Text(udev_device_get_property_value(device, "ID_MODEL_ID"));
  s.serial = Text(udev_device_get_property_value(device, "ID_SERIAL_SHORT"));
  s.driver = Text(udev_device_get_property_value(device, "ID_USB_DRIVER"));
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
  if (usb) {
    // Each field is filled on its own, so a value udev did give is kept.
    if (vendor.empty()) vendor = Text(udev_device_get_sysattr_value(usb, "idVendor"));
    if (product.empty()) product = Text(udev_device_get_sysattr_value(usb, "idProduct"));
    if (s.serial.empty()) s.serial = Text(udev_device_get_sysattr_value(usb, "serial"));
  }
  // Half an ID does not identify an adapter, so both parts must be known.
  if (!vendor.empty() && !product.empty()) s.vendorProduct = vendor + ":" + product;
  if (s.driver.empty()) s.driver = DriverOf(device);
  return s;
}

// A tty with hardware behind it: a parent device, and for an 8250 slot a UART type.
bool IsHardware(udev_device* device) {
  if (!udev_device_get_devnode(device) || !udev_device_get_parent(device)) return false;
  const char* type = udev_device_get_sysattr_value(device, "type");
  // A tty without a type attribute passes; only a type of 0 is refused.
  return !type || std::strcmp(type, "0") != 0;
}

}  // namespace

std::vector<SerialDevice> ListSerialDevices() {
  std::vector<SerialDevice> devices;
  udev* context = udev_new();
  if (!context) return devices;
  udev_enumerate* scan = udev_enumerate_new(context);
  // A null scan or a negative result skips the loop and still reaches the releases below.
  if (scan && udev_enumerate_add_match_subsystem(scan, "tty") >= 0 && udev_enumerate_scan_devices(scan) >= 0) {
    for (udev_list_entry* e = udev_enumerate_get_list_entry(scan); e; e = udev_list_entry_get_next(e)) {
      udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(e));
      // A device unplugged since the scan can no longer be looked up by its path and is skipped.
      if (!device) continue;
      if (IsHardware(device)) devices.push_back(Describe(device));
      udev_device_unref(device);
    }
  }
  if (scan) udev_enumerate_unref(scan);
  udev_unref(context);
  // Plain text order, so /dev/ttyUSB10 comes before /dev/ttyUSB2.
  std::sort(devices.begin(), devices.end(),
            [](const SerialDevice& a, const SerialDevice& b) { return a.node < b.node; });
  return devices;
}

std::string DescribeSerialDevices(const std::vector<SerialDevice>& devices) {
  if (devices.empty()) return "Serial devices on this system: none found\n";
  std::string text = "Serial devices on this system:\n";
  for (const SerialDevice& d : devices) {
    std::string line = "  " + d.node;
    if (!d.vendorProduct.empty()) line += "  " + d.vendorProduct;
    if (!d.driver.empty()) line += "  " + d.driver;
    if (!d.serial.empty()) line += "  serial " + d.serial;
    text += line + "\n";
    if (!d.byId.empty()) text += "      " + d.byId + "\n";
  }
  // The hint makes sense only when at least one by-id path was listed.
  const bool anyById =
      std::any_of(devices.begin(), devices.end(), [](const SerialDevice& d) { return !d.byId.empty(); });
  if (anyById) {
    text +=
        "A /dev/serial/by-id path stays with its adapter: put it into ORVEL_SERIAL_PORTS or\n"
        "/etc/orvel-service/serial-ports.\n";
  }
  return text;
}
