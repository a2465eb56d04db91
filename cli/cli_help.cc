// The text that `help` prints (trailing blanks are part of it). The usage names the program
// as it is installed here.
#include "cli/cli_parse.h"

// Printed as it stands, so each blank, line break and column inside the literal is output, and a
// note for maintainers must stay outside it. The text starts with an empty line because a newline
// follows the opening delimiter, and it ends with a newline, so no other line end has to be added.
// The characters are plain ASCII, which is valid UTF-8, so the narrow array needs no conversion
// before it is written. Options and ranges are spelled out here by hand and not derived from the
// parser: a change such as a new bound for -approx (1 to 10) has to be made in both places.
const char kCliHelpText[] = R"HELP(
Quillory Server console utility

Usage: kelvardcli command [option]

Syntax:

list                            List all available USB devices and shared ports.
list [-v|-o] [-i] [-s|<devID>]    
                                List USB devices and shared ports:
                                -v - verbose output;
                                -o - alternative style output; 
                                -i - show interfaces of composite devices;
                                -s - short view, only devID;
                                devID - info about the USB device 
                                identified by devID.
tcpport  <port>|-d              Set TCP port or use default (33000).
share <devID>                   Share the USB device identified by devID.
share -a <VID[:PID[:REV]]> [-s <Serial>] [-p <Port>]
                                Share all USB devices identified by VID:PID:REV
                                and/or Serial number and/or USB Port.
unshare <devID>                 Unshare the USB device identified by devID.
unshare -a <VID[:PID[:REV]]> [-s <Serial>] [-p <Port>]
                                Unshare the USB device identified by VID:PID:REV
                                and/or Serial number and/or USB Port.
shareport <devID>|-p <port>
                                Share the USB port identified by devID of a 
                                device plugged in or by USB port.
unshareport <devID>|-p <port> 
                                Unshare the USB port identified by devID of a 
                                device plugged in or by USB port.
callback list                   List callback connections.
callback add <host> [<port>] [-m <message>] [-p <password>]
                                Initiate a callback connection to the Client:
                                -m message - text message that will be shown in 
                                the request window on the Client side;
                                -p password - Client's password, if required. 
callback del <callbackID>|all
                                Remove the callback connection identified by
                                callback ID or remove all callbacks.
disconnect <devID>              Disconnect the USB device identified by devID 
                                from the Client.
listrules [-v]                  List sharing rules in short or verbose format.
addrule -rn <name> [-id <VID[:PID[:REV]]>] [-cls <CLS[:SCLS[:PROTO]]>] 
[-s <serial>] [-p <port>] [-share|-prevent] [-dd <DeviceDescription>] 
[-ds <serial>] [-ap permanent|unplug|restart] [-lu] [-co] [-pass <password>] 
[-rp] [-rs] [-approx <1-10>]
                                Add sharing rule with the next parameters:
                                -rn <name> - sharing rule name;
                                -id <VID:PID:REV> - Vendor ID, Product ID, 
                                Revision parameters of USB devices;
                                -cls <CLS:SCLS:PROTO> - Class, Subclass, 
                                Protocol parameters of USB devices;
                                -s <serial> - device serial number;
                                -p <port> - USB port;
                                -share|-prevent - action that will be performed 
                                to matched devices;
                                -dd <DeviceDescription> -custom device nickname;
                                -ds <serial> - replace device serial number;
                                -ap permanent|unplug|restart - action 
                                persistence;
                                -lu - allow local use until Client connects;
                                -co - allow the USB device connecting even if 
                                it is occupied by another user;
                                -pass - protect the device with password;
                                -rp - reset power;
                                -rs - reset device on share;
                                -approx <1-10> - approximation for pointing 
                                devices.
editrule <ruleID> [-enable|-disable] [-rn <name>] [-id <VID[:PID[:REV]]>] 
[-cls <CLS[:SCLS[:PROTO]]>] [-s <serial>] [-p <port>] [-share|-prevent] 
[-dd <DeviceDescription>] [-ds <serial>] [-ap permanent|unplug|restart] 
[-lu =1|=0] [-co =1|=0] [-pass <password>] [-rp =1|=0] [-rs =1|=0] 
[-approx <1-10>]
                                Edit the sharing rule identified by ruleID:
                                -enable|-disable - enable or disable the rule;
                                other parameters are described above.
removerule <ruleID>|-rn <name>|all 
                                Remove the sharing rule identified by 
                                ruleID | rule name | remove all rules.
password -g | [-s <password>]
                                Display|Set password, required for Client 
                                authentication.
ssl [=1|=0]                     Display status, enable or disable SSL.
ssl cert [<path>]               Display or set path to the PEM-encoded 
                                Certificate file for the Server.
ssl key [<path>]                Display or set path to the PEM-encoded Private 
                                Key file for the Server; Private Key must be 
                                unencrypted.
ssl use_chain [=1|=0]           Display status, enable or disable certification
                                authorities chain file usage.
ssl chain [<path>]              Display or set path to the PEM-encoded 
                                certification authorities chain file.
ssl use_auth [=1|=0]            Display status, enable or disable Clients
                                authentication.
ssl auth [<path>]               Display or set path to the PEM-encoded client 
                                authentication certificate list file.
ssl use_revoc [=1|=0]           Display status, enable or disable certificate 
                                revocation list usage.
ssl revoc [<path>]              Display or set path to the certificate 
                                revocation list.
ssl chkname [=1|=0]             Display status, enable or disable common name 
                                checking.
alias my -g | -s [<name>]       Display or set alias name of this computer.
alias other -g | { -s =1|=0 }   Display status, enable or disable displaying
                                alias names of another computers.
ping -t <value> -p <value>      Set ping options:
                                -p <value> - ping packet interval, seconds;
                                -t <value> - break connection interval, seconds.
export <path>                   Export the program configuration to a file.
import <path>                   Import the program configuration from a file.
log show                  Display the program log.
log level error|debug           Set the logging level to error or debug.
help|/?|-h|--help               Show this help.
--version                       Show the version of kelvardcli.
)HELP";
