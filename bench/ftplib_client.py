"""The standard library's FTP client as the bench drives it: one session,
passive mode, blocks of 65536 bytes.

    ftplib_client.py get  PORT USER PASS REMOTE LOCAL
    ftplib_client.py put  PORT USER PASS LOCAL REMOTE
    ftplib_client.py many PORT USER PASS LOCALDIR REMOTE...   (one session)
"""
import ftplib
import os
import sys

BLOCK = 65536


def main(argv):
    mode, port, user, password = argv[1], int(argv[2]), argv[3], argv[4]
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port)
    ftp.login(user, password)
    ftp.set_pasv(True)
    if mode == "get":
        with open(argv[6], "wb") as out:
            ftp.retrbinary("RETR " + argv[5], out.write, blocksize=BLOCK)
    elif mode == "put":
        with open(argv[5], "rb") as source:
            ftp.storbinary("STOR " + argv[6], source, blocksize=BLOCK)
    elif mode == "many":
        local_dir = argv[5]
        for remote in argv[6:]:
            with open(os.path.join(local_dir, os.path.basename(remote)), "wb") as out:
                ftp.retrbinary("RETR " + remote, out.write, blocksize=BLOCK)
    else:
        raise SystemExit("unknown mode " + mode)
    ftp.quit()


if __name__ == "__main__":
    main(sys.argv)
