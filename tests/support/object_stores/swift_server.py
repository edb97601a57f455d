"""The parts of a throw-away OpenStack Swift on 127.0.0.1. SwiftServer runs them.

    swift_server.py configure FOLDER PAGE_SIZE NAME=PORT...
    swift_server.py run FOLDER NAME

FOLDER must be on a file system with user extended attributes (ext4, xfs).
"""

import getpass
import os
import sys
from pathlib import Path

HOST = "127.0.0.1"
STORAGE_SERVERS = ("account", "container", "object")

SWIFT_CONF = """\
[swift-hash]
swift_hash_path_suffix = test
[swift-constraints]
container_listing_limit = {page_size}
"""

# workers = 0 means no fork. The long timeouts keep listings up to date on a
# busy machine: nothing here would retry a container update that timed out.
COMMON_CONF = """\
[DEFAULT]
bind_ip = {host}
bind_port = {port}
workers = 0
user = {user}
swift_dir = {folder}
devices = {folder}/data
mount_check = false
fallocate_reserve = 0
log_udp_host = {host}
conn_timeout = 30
node_timeout = 60
container_update_timeout = 60
"""

STORAGE_CONF = """\
[pipeline:main]
pipeline = {name}-server
[app:{name}-server]
use = egg:swift#{name}
"""

PROXY_CONF = """\
[pipeline:main]
pipeline = catch_errors gatekeeper proxy_logging cache listing_formats s3api
    tempauth copy slo dlo versioned_writes symlink proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
error_suppression_interval = 0
[filter:cache]
use = egg:swift#memcache
memcache_servers = {host}:{memcached_port}
connect_timeout = 30
pool_timeout = 30
io_timeout = 30
[filter:s3api]
use = egg:swift#s3api
location = us-east-1
max_bucket_listing = {s3_page_size}
min_segment_size = 1024
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin
[filter:versioned_writes]
use = egg:swift#versioned_writes
allow_object_versioning = true
""" + "".join(
    f"[filter:{name}]\nuse = egg:swift#{name}\n"
    for name in ("catch_errors", "gatekeeper", "proxy_logging",
                 "listing_formats", "copy", "slo", "dlo", "symlink"))


def configure(folder, page_size, *assignments):
    ports = dict(assignment.split("=") for assignment in assignments)
    device = folder / "data" / "d1"
    device.mkdir(parents=True)
    try:
        os.setxattr(device, "user.probe", b"1")
    except OSError:
        sys.exit(f"Swift needs extended attributes in {folder}")

    # S3 listings are built on Swift's and need one entry more.
    values = dict(host=HOST, folder=folder, user=getpass.getuser(),
                  memcached_port=ports["memcached"], page_size=page_size,
                  s3_page_size=int(page_size) - 1)
    (folder / "swift.conf").write_text(SWIFT_CONF.format(**values))
    for name in ("proxy", *STORAGE_SERVERS):
        conf = COMMON_CONF + (PROXY_CONF if name == "proxy" else STORAGE_CONF)
        (folder / f"{name}.conf").write_text(
            conf.format(name=name, port=ports[name], **values))
    for name in STORAGE_SERVERS:
        build_ring(folder, name, int(ports[name]))


def build_ring(folder, name, port):
    from swift.common.ring import RingBuilder
    builder = RingBuilder(part_power=1, replicas=1, min_part_hours=0)
    builder.add_dev(dict(region=1, zone=1, weight=1, device="d1", ip=HOST, port=port))
    builder.rebalance()
    builder.get_ring().save(f"{folder}/{name}.ring.gz")


def run(folder, name):
    # The packaged commands take the hash salt and the listing limit from
    # /etc/swift whatever swift_dir says, and importing the server fixes them.
    from swift.common import constraints, storage_policy, utils
    utils.set_swift_dir(str(folder))
    constraints.reload_constraints()
    storage_policy.reload_storage_policies()
    from swift.common.wsgi import run_wsgi
    sys.exit(run_wsgi(f"{folder}/{name}.conf", f"{name}-server", verbose=True))


if __name__ == "__main__":
    {"configure": configure, "run": run}[sys.argv[1]](Path(sys.argv[2]), *sys.argv[3:])
