// serial_devices: the serial devices this system has, as udev knows them,
// so that `ports` can say which /dev/ttyUSB* is which adapter and which
// stable /dev/serial/by-id path to put into ORVEL_SERIAL_PORTS. Reads udev's
// database and sysfs only: nothing is opened.
#pragma once

#include <string>
#include <vector>

struct SerialDevice {
  std::string node;           // /dev/ttyUSB0
  std::string byId;           // /dev/serial/by-id/usb-...; empty when udev made none
  std::string vendorProduct;  // "0403:6001" for a USB adapter; empty otherwise
  std::string driver;         // ftdi_sio, cp210x, serial8250, ...
  std::string serial;         // the adapter's serial number; empty when it has none
};

// The tty devices backed by hardware (no virtual consoles or ptys, no 8250
// slot without a UART behind it), ordered by node; empty when udev cannot be asked.
std::vector<SerialDevice> ListSerialDevices();

// "/dev/ttyUSB0  0403:6001  ftdi_sio  serial A50285BI" and, indented under
// it, the by-id path: the lines `ports` prints for the devices.
std::string DescribeSerialDevices(const std::vector<SerialDevice>& devices);
