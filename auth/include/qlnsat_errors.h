/*
 * Result codes of the authentication library. Every function of the authentication side returns
 * 0 for success or one of these codes; the library, the loader interface and loader libraries,
 * the plug-ins, the command-line tool and the Java bridge all share them, and callers test for
 * specific values (QLNSAT_ERR_NOTFOUND, QLNSAT_ERR_ENDOFDATA, QLNSAT_ERR_EXISTS, ...). The
 * secure-connection layer has a second family from 0x7000 of its own.
 */
#ifndef QLNSAT_ERRORS_H
#define QLNSAT_ERRORS_H

#define QLNSAT_OK 0
#define QLNSAT_ERR 0x6000

#define QLNSAT_ERR_NOTSUPPORTED 0x6001      /* not supported in this build */
#define QLNSAT_ERR_INVALIDARG 0x6002        /* invalid argument */
#define QLNSAT_ERR_NOMEM 0x6003             /* out of memory */
#define QLNSAT_ERR_TRUSTLOAD 0x6004         /* trust locations could not be loaded */
#define QLNSAT_ERR_RANDSEED 0x6005          /* random generator could not be seeded */
#define QLNSAT_ERR_CONNECT 0x6006           /* cannot connect to the broker */
#define QLNSAT_ERR_CERTVERIFY 0x6007        /* certificate verification failed */
#define QLNSAT_ERR_DOMAINTYPE 0x6008        /* invalid domain type */
#define QLNSAT_ERR_BROKER 0x6009            /* invalid broker */
#define QLNSAT_ERR_CREDENTIAL 0x600A        /* invalid credential */
#define QLNSAT_ERR_AUTHFAILED 0x600B        /* authentication failed */
#define QLNSAT_ERR_ROOTHASH 0x600C          /* root broker hash verification failed */
#define QLNSAT_ERR_SECLEVEL 0x600D          /* invalid security level */
#define QLNSAT_ERR_LOCALCONFIG 0x600E       /* invalid local configuration */
#define QLNSAT_ERR_KEYPAIR 0x600F           /* invalid key pair */
#define QLNSAT_ERR_CERTCREATE 0x6010        /* cannot create certificate */
#define QLNSAT_ERR_PDR 0x6011               /* invalid private domain repository */
#define QLNSAT_ERR_PDRDOMAINS 0x6012        /* repository domains cannot be listed */
#define QLNSAT_ERR_PDRPRINCIPALS 0x6013     /* principals of a repository domain cannot be listed */
#define QLNSAT_ERR_INVALIDCALL 0x6014       /* invalid method invocation; unconvertible time text */
#define QLNSAT_ERR_PRPLPASSWORD 0x6015      /* invalid private-domain principal password */
#define QLNSAT_ERR_NOTFOUND 0x6016          /* not found */
#define QLNSAT_ERR_HOSTNAME 0x6017          /* host name cannot be obtained */
#define QLNSAT_ERR_GLOBALCONFIG 0x6018      /* invalid global configuration */
#define QLNSAT_ERR_DOMAINATTRS 0x6019       /* domain attributes cannot be set */
#define QLNSAT_ERR_PRPLATTRS 0x601A         /* principal attributes cannot be set */
#define QLNSAT_ERR_FILEDELETE 0x601B        /* file cannot be deleted */
#define QLNSAT_ERR_FILEOPEN 0x601C          /* file cannot be opened */
#define QLNSAT_ERR_KEYGEN 0x601D            /* key pair cannot be generated */
#define QLNSAT_ERR_PUBKEY 0x601E            /* public key error */
#define QLNSAT_ERR_PRIVKEY 0x601F           /* private key error */
#define QLNSAT_ERR_KEYSTOREGEN 0x6020       /* key store cannot be generated (also mkdir) */
#define QLNSAT_ERR_BROKERSTART 0x6021       /* invalid use of the broker daemon start command */
#define QLNSAT_ERR_BROKERSSLCTX 0x6022      /* broker TLS context cannot be set up */
#define QLNSAT_ERR_DOMAINEXISTS 0x6023      /* domain exists in the repository */
#define QLNSAT_ERR_PRPLEXISTS 0x6024        /* principal already exists in the repository */
#define QLNSAT_ERR_CERT 0x6025              /* certificate error */
#define QLNSAT_ERR_STATE 0x6026             /* object not in a state for this call */
#define QLNSAT_ERR_LISTFILES 0x6027         /* files of a directory cannot be listed */
#define QLNSAT_ERR_RENEWPRIVATE 0x6028      /* renewal only possible for private domains */
#define QLNSAT_ERR_PRPLNOTINDOMAIN 0x6029   /* principal does not exist in the private domain */
#define QLNSAT_ERR_PRPLNAMESHORT 0x602A     /* principal name too short */
#define QLNSAT_ERR_PRPLPASSWDSHORT 0x602B   /* principal password too short */
#define QLNSAT_ERR_SENDPUBKEY 0x602C        /* public key material cannot be sent to the broker */
#define QLNSAT_ERR_GETCERT 0x602D           /* certificate cannot be obtained from the broker */
#define QLNSAT_ERR_CLIENTPLUGIN 0x602E      /* client-side plug-in cannot be loaded */
#define QLNSAT_ERR_RENEWNOIDENTITY 0x602F   /* renewal failed: identity not in the domain */
#define QLNSAT_ERR_WEBCREDSEND 0x6030       /* web-credential request cannot be sent */
#define QLNSAT_ERR_WEBCREDRECV 0x6031       /* web credential not received */
#define QLNSAT_ERR_WEBCREDROOT 0x6032       /* web credential requested from a root broker */
#define QLNSAT_ERR_WEBCREDVERIFY 0x6033     /* web credential verification failed */
#define QLNSAT_ERR_PROXYDENIED 0x6034       /* peer credential may not act for others */
#define QLNSAT_ERR_CONFIGLOAD 0x6035        /* configuration data cannot be loaded */
#define QLNSAT_ERR_LOCALCONFIGINIT 0x6036   /* local configuration cannot be initialised */
#define QLNSAT_ERR_PLUGINSLOAD 0x6037       /* plug-ins cannot be loaded */
#define QLNSAT_ERR_REGISTRY 0x6038          /* configuration (registry) read or commit failed */
#define QLNSAT_ERR_PDRUNAVAILABLE 0x6039    /* private domain repository unavailable */
#define QLNSAT_ERR_PROTOCOL 0x603A          /* client and broker protocol differ */
#define QLNSAT_ERR_NOSUCHPRINCIPAL 0x603B   /* principal or group does not exist */
#define QLNSAT_ERR_NEEDSUPERUSER 0x603C     /* superuser permission needed */
#define QLNSAT_ERR_WINSERVICE 0x603D        /* Windows service operation failed */
#define QLNSAT_ERR_DAEMONINIT 0x603E        /* daemon initialisation failed */
#define QLNSAT_ERR_CIPHER 0x603F            /* cipher operation failed */
#define QLNSAT_ERR_BASE64 0x6040            /* base64 encoding or decoding failed */
#define QLNSAT_ERR_NOTSUPERUSER 0x6041      /* caller is not a superuser */
/* 0x6042 to 0x6045, 0x6047, 0x604A, 0x604C and 0x604D are reserved for the broker daemon. */
#define QLNSAT_ERR_PLUGINADMIN 0x6046       /* remote plug-in administration unavailable */
#define QLNSAT_ERR_BROKERMODE 0x6048        /* broker mode is not root, authentication or both */
#define QLNSAT_ERR_NOTBROKERPROFILE 0x6049  /* not a broker profile */
#define QLNSAT_ERR_REPONOTHERE 0x604B       /* requested repository not on this broker */
#define QLNSAT_ERR_ADMINAUTHORITY 0x604E    /* insufficient authority for remote administration */
#define QLNSAT_ERR_ENDOFDATA 0x604F         /* end of data during an enumeration */
#define QLNSAT_ERR_MOREDATA 0x6050          /* more data during an enumeration */
#define QLNSAT_ERR_NOSUCHDOMAIN 0x6051      /* domain does not exist in the repository */
#define QLNSAT_ERR_DOMAINADD 0x6052         /* domain cannot be added to the repository */
#define QLNSAT_ERR_PRPLADD 0x6053           /* principal cannot be added to the repository */
#define QLNSAT_ERR_DOMAINDELETE 0x6054      /* domain cannot be deleted from the repository */
#define QLNSAT_ERR_PRPLDELETE 0x6055        /* principal cannot be deleted from the repository */
#define QLNSAT_ERR_PEERROOT 0x6056          /* peer's root not found while setting up trust */
#define QLNSAT_ERR_EXISTS 0x6057            /* already exists */
#define QLNSAT_ERR_PACKAGEENTRY 0x6058      /* identity package lacks a required entry */
#define QLNSAT_ERR_ACCESSDENIED 0x6059      /* access denied */
#define QLNSAT_ERR_SYSCALL 0x605A           /* a system call failed */
#define QLNSAT_ERR_CLOCKSKEW 0x605B         /* clock skew with the broker beyond tolerance */
#define QLNSAT_ERR_CONFIGCREATE 0x605C      /* configuration section or value cannot be created */
#define QLNSAT_ERR_RECEIVE 0x605E           /* message data cannot be received */
#define QLNSAT_ERR_SCRAMBLEKEY 0x6060       /* key material for scrambling cannot be derived */
#define QLNSAT_ERR_BUFFERSMALL 0x6061       /* buffer too small */
#define QLNSAT_ERR_CERTFIELD 0x6062         /* required certificate field missing or invalid */
#define QLNSAT_ERR_BROKERINFO 0x6063        /* broker information not found */
#define QLNSAT_ERR_SERVERRESPONSE 0x6064    /* invalid response from the server */
#define QLNSAT_ERR_CERTEXPIRED 0x6065       /* certificate expired */
#define QLNSAT_ERR_REPLYPARSE 0x6066        /* reply cannot be parsed */
#define QLNSAT_ERR_CHARCONV 0x6067          /* character conversion failed */
#define QLNSAT_ERR_FILEWRITE 0x6068         /* file cannot be written or exported */
#define QLNSAT_ERR_NOSPACE 0x6069           /* no space left on the device */
#define QLNSAT_ERR_CLOSE 0x606A             /* file or directory cannot be closed */
#define QLNSAT_ERR_STAT 0x606B              /* file status cannot be read */
#define QLNSAT_ERR_RESOLVE 0x606C           /* address cannot be resolved */
#define QLNSAT_ERR_TLSINIT 0x606D           /* TLS library or context cannot be initialised */
#define QLNSAT_ERR_NAMETOOLONG 0x606E       /* name too long */
#define QLNSAT_ERR_READ 0x606F              /* file, directory or key cannot be read */
#define QLNSAT_ERR_REGKEY 0x6070            /* registry key cannot be opened or created */
#define QLNSAT_ERR_SECTIONNOTEMPTY 0x6071   /* section is not empty */
#define QLNSAT_ERR_REGREAD 0x6073           /* registry value cannot be read */
#define QLNSAT_ERR_REGTYPE 0x6074           /* registry value has an invalid type */
#define QLNSAT_ERR_REGSET 0x6075            /* registry value cannot be set */
#define QLNSAT_ERR_CONFIGINVALID 0x6076     /* configuration object not initialised */
#define QLNSAT_ERR_HOSTUUID 0x6077          /* host UUID unavailable */
#define QLNSAT_ERR_TRUSTREFRESH 0x6078      /* trust refresh parameters unavailable */
#define QLNSAT_ERR_SESSIONREAD 0x6079       /* TLS session cannot be read */
#define QLNSAT_ERR_SESSIONSLOT 0x607A       /* TLS session extra-data slot unavailable */
#define QLNSAT_ERR_RWLOCK 0x607B            /* reader/writer lock mutex or condition failed */
#define QLNSAT_ERR_RENAME 0x607C            /* rename failed */
#define QLNSAT_ERR_FILESIZE 0x607D          /* file size cannot be determined */
#define QLNSAT_ERR_SESSIONLOCK 0x607E       /* session store lock cannot be created */
#define QLNSAT_ERR_SESSIONEXPIRED 0x607F    /* TLS session expired */
#define QLNSAT_ERR_CONTINUE 0x6080          /* authentication exchange needs another round */
#define QLNSAT_ERR_LOCKBUSY 0x6302          /* lock busy */
#define QLNSAT_ERR_LOCKFAILED 0x6303        /* lock operation failed */
#define QLNSAT_ERR_LOCKNOTOWNER 0x6304      /* caller does not own the lock */
#define QLNSAT_ERR_CERTSTORE 0x6305         /* certificate store or stack operation failed */
#define QLNSAT_ERR_EXTREGISTER 0x6306       /* certificate extension registration failed */
#define QLNSAT_ERR_PROFILEUSER 0x8002       /* profile directory cannot be established */

#endif /* QLNSAT_ERRORS_H */
