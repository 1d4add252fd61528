#!/usr/bin/python3
"""Reads or writes one entry of a Secret Service straight through its D-Bus interface.

The tests' independent view of the store: it shares no code with the program (which goes
through QtKeychain and libsecret). The entry is the one QtKeychain keeps for a service and an
account: the attributes "server" and "user".

  secret_oracle.py read SERVICE ACCOUNT        prints the secret in hex, exit 3 when absent
  secret_oracle.py write SERVICE ACCOUNT       stores the bytes given in hex on standard input
                                               as a text/plain secret

  secret_oracle.py lock                        locks the default collection
  secret_oracle.py unlock PASSWORD             unlocks it again without a prompt (gnome-keyring's
                                               own interface for that)

The bus is the one DBUS_SESSION_BUS_ADDRESS names.
"""
import sys

import dbus

SECRETS = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"


def main():
    mode = sys.argv[1]
    bus = dbus.SessionBus()
    secrets = dbus.Interface(bus.get_object(SECRETS, SERVICE_PATH), SERVICE_IFACE)
    _, session = secrets.OpenSession("plain", dbus.String("", variant_level=1))
    if mode in ("lock", "unlock"):
        collection_path = secrets.ReadAlias("default")
        if mode == "lock":
            secrets.Lock([collection_path])
            return 0
        internal = dbus.Interface(bus.get_object(SECRETS, SERVICE_PATH),
                                  "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
        password = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(sys.argv[2].encode()), "text/plain"))
        internal.UnlockWithMasterPassword(collection_path, password)
        return 0
    service, account = sys.argv[2], sys.argv[3]
    attributes = {"server": service, "user": account}
    unlocked, locked = secrets.SearchItems(attributes)
    if mode == "read":
        if not unlocked:
            return 3
        found = secrets.GetSecrets(unlocked[:1], session)
        value = bytes(found[unlocked[0]][2])
        sys.stdout.write(value.hex())
        return 0
    value = bytes.fromhex(sys.stdin.read().strip())
    collection_path = secrets.ReadAlias("default")
    collection = dbus.Interface(bus.get_object(SECRETS, collection_path), COLLECTION_IFACE)
    props = {
        "org.freedesktop.Secret.Item.Label": dbus.String(service + "/" + account, variant_level=1),
        "org.freedesktop.Secret.Item.Attributes": dbus.Dictionary(
            {"server": service, "user": account, "type": "plaintext", "xdg:schema": "org.qt.keychain"},
            signature="ss", variant_level=1),
    }
    secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(value), "text/plain"))
    collection.CreateItem(props, secret, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
