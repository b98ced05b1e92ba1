"""Answers the first ClientHello of every connection to 127.0.0.1:PORT with a
HelloRetryRequest and saves the hello and the records that follow as hex lines:
  capture_hrr.py PORT OUT_FILE SECONDS COOKIE(0|1) [GROUP_HEX, default 0017]
The retry asks for GROUP (one the browser did not send a share for) with TLS_AES_128_GCM_SHA256,
and carries the cookie 01020304 when COOKIE is 1.
"""
import socket, sys, time
HRR_RANDOM = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")
def read_exact(c, n):
    b=b""
    while len(b)<n:
        x=c.recv(n-len(b))
        if not x: return None
        b+=x
    return b
def rec(c):
    h=read_exact(c,5)
    if not h: return None
    return h+read_exact(c,int.from_bytes(h[3:5],'big'))
port,out,secs,cookie=int(sys.argv[1]),sys.argv[2],float(sys.argv[3]),sys.argv[4]=='1'
group=bytes.fromhex(sys.argv[5] if len(sys.argv)>5 else "0017")
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR,1); s.bind(("127.0.0.1",port)); s.listen(8); s.settimeout(0.5)
end=time.time()+secs
f=open(out,"a")
while time.time()<end:
    try: c,_=s.accept()
    except socket.timeout: continue
    c.settimeout(3)
    try:
        r1=rec(c)
        ch=r1[9:]
        sidlen=ch[34]; sid=ch[35:35+sidlen]
        ext=bytes.fromhex("002b00020304")+bytes.fromhex("00330002")+group
        if cookie: ext+=bytes.fromhex("002c0006000401020304")
        body=bytes.fromhex("0303")+HRR_RANDOM+bytes([sidlen])+sid+bytes.fromhex("130100")+len(ext).to_bytes(2,'big')+ext
        hs=b"\x02"+len(body).to_bytes(3,'big')+body
        c.sendall(b"\x16\x03\x03"+len(hs).to_bytes(2,'big')+hs)
        recs=[]
        for i in range(3):  # change_cipher_spec, then the second hello
            r=rec(c)
            if r is None: break
            recs.append(r.hex())
            if r[0]==0x16: break
        f.write(r1.hex()+" "+" ".join(recs)+"\n"); f.flush()
    except Exception as e:
        print("err",e)
    c.close()
