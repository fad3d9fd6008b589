package qlns.wqn.sdk.at.comm.struct;

/** A named attribute; type 0 text, 1 int, 2 long. */
public class AtGenericAttribute {
    public static final int TYPE_STRING = 0;
    public static final int TYPE_INT = 1;
    public static final int TYPE_LONG = 2;

    private final String attributeName;
    private final int attributeType;
    private final String stringValue;
    private final long numberValue;

    /** As the library reports it: the value as text. */
    public AtGenericAttribute(String attributeName, String stringValue, int attributeType) {
        this.attributeName = attributeName;
        this.stringValue = stringValue;
        this.attributeType = attributeType;
        this.numberValue = 0;
    }

    public AtGenericAttribute(String attributeName, int intValue) {
        this.attributeName = attributeName;
        this.attributeType = TYPE_INT;
        this.stringValue = null;
        this.numberValue = intValue;
    }

    public AtGenericAttribute(String attributeName, long longValue) {
        this.attributeName = attributeName;
        this.attributeType = TYPE_LONG;
        this.stringValue = null;
        this.numberValue = longValue;
    }

    public String getAttributeName() {
        return attributeName;
    }

    public int getAttributeType() {
        return attributeType;
    }

    public String getStringValue() {
        return stringValue;
    }

    public int getIntValue() {
        return (int) numberValue;
    }

    public long getLongValue() {
        return numberValue;
    }
}
